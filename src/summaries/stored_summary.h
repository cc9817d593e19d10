#pragma once

#include <string>

#include "storage/database.h"
#include "summaries/summary_store.h"

namespace sunup::summaries {

// Puts a stored row's summary into `store`, as every reader of the table
// does (start-up, the change feed): the text with its figures, or the text
// alone, with a warning, when its figures cannot be read. A row with an
// empty text is no summary: the store is left alone and false returned.
bool keepStoredSummary(SummaryStore& store, const std::string& key, storage::SummaryRow row);

}  // namespace sunup::summaries
