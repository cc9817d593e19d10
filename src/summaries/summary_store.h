#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/encoded_body.h"
#include "summaries/day_figures.h"

namespace sunup::summaries {

// The latest summary of one location and its page, rendered (and
// compressed) once when the summary changes so page requests only copy a
// pointer. Summaries stored before figures were kept have none.
struct SummaryRecord {
  std::string text;
  std::optional<DayFigures> figures;
  std::shared_ptr<const EncodedBody> page;
};

// Location key → latest summary, and the index page, which shows a line of
// every location's figures. Safe for concurrent use; a reader gets the old or
// the new record whole, never a mix.
class SummaryStore {
 public:
  using Records = std::map<std::string, std::shared_ptr<const SummaryRecord>, std::less<>>;
  using Renderer = std::function<EncodedBody(const std::string& key, const SummaryRecord& record)>;
  using IndexRenderer = std::function<EncodedBody(const Records& records)>;

  explicit SummaryStore(Renderer render) : render_(std::move(render)) {}

  // Before the first set: the index is rendered on each set from then on.
  void renderIndexWith(IndexRenderer renderIndex) { renderIndex_ = std::move(renderIndex); }

  void set(const std::string& key, std::string text, std::optional<DayFigures> figures = std::nullopt) {
    auto record = std::make_shared<SummaryRecord>();
    record->text = std::move(text);
    record->figures = std::move(figures);
    record->page = std::make_shared<const EncodedBody>(render_ ? render_(key, *record) : EncodedBody());
    // Rendered under the lock so that a later summary's index is never
    // replaced by an earlier one's; thirteen rows take microseconds.
    std::unique_lock lock(mu_);
    records_[key] = std::move(record);
    if (renderIndex_) index_ = std::make_shared<const EncodedBody>(renderIndex_(records_));
  }

  // Nothing when the location has no summary yet.
  std::shared_ptr<const SummaryRecord> get(std::string_view key) const {
    std::shared_lock lock(mu_);
    auto it = records_.find(key);
    return it == records_.end() ? nullptr : it->second;
  }

  // Nothing until the first summary is set, or without an index renderer.
  std::shared_ptr<const EncodedBody> indexPage() const {
    std::shared_lock lock(mu_);
    return index_;
  }

 private:
  Renderer render_;
  IndexRenderer renderIndex_;
  mutable std::shared_mutex mu_;
  Records records_;
  std::shared_ptr<const EncodedBody> index_;
};

}  // namespace sunup::summaries
