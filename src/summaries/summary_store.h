#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/encoded_body.h"

namespace sunup::summaries {

// The latest summary of one location and its page, rendered (and
// compressed) once when the summary changes so page requests only copy a
// pointer.
struct SummaryRecord {
  std::string text;
  std::shared_ptr<const EncodedBody> page;
};

// Location key → latest summary. Safe for concurrent use; a reader gets the
// old or the new record whole, never a mix.
class SummaryStore {
 public:
  using Renderer = std::function<EncodedBody(const std::string& key, const std::string& text)>;

  explicit SummaryStore(Renderer render) : render_(std::move(render)) {}

  void set(const std::string& key, std::string text) {
    auto record = std::make_shared<SummaryRecord>();
    record->page = std::make_shared<const EncodedBody>(render_ ? render_(key, text) : EncodedBody());
    record->text = std::move(text);
    std::unique_lock lock(mu_);
    records_[key] = std::move(record);
  }

  // Nothing when the location has no summary yet.
  std::shared_ptr<const SummaryRecord> get(std::string_view key) const {
    std::shared_lock lock(mu_);
    auto it = records_.find(key);
    return it == records_.end() ? nullptr : it->second;
  }

 private:
  Renderer render_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<const SummaryRecord>, std::less<>> records_;
};

}  // namespace sunup::summaries
