#pragma once

// Cutting a batch of a record format into batches the delivery side's
// decoder takes whole: at most model::kMaxBatchRecords records each, so a
// unit of input larger than one batch is stored as several batches rather
// than acknowledged and failed at delivery.
//
// Thread-safety: pure functions.

#include <vector>

#include "src/base/error.h"
#include "src/base/result.h"
#include "src/model/batch_limits.h"
#include "src/model/model.h"

namespace quorvane::source {

// A line of a "text" or "ndjson" batch that no batch can take.
inline constexpr base::ErrorSentinel ErrRecordLineTooLong{
    "单行记录超过 1 MiB"};

// `batch` as batches of at most model::kMaxBatchRecords records, in order,
// each with the batch's format, category, tags and times. Records are
// counted as the decoder counts them: the elements of a "json" batch whose
// data is one valid JSON array, the lines of a "text" or "ndjson" batch
// that are not blank. A batch within the bound, of another format, with
// a cursor, or whose JSON is not a valid array (the decoder words that
// fault at delivery) comes back as it is. Pieces of a JSON array keep its
// elements' text byte for byte; pieces of lines are cut after a line end.
// ErrRecordLineTooLong when a line of a text format passes
// model::kMaxBatchLineBytes with its line end.
base::Result<std::vector<model::Batch>> SplitRecords(model::Batch batch);

}  // namespace quorvane::source
