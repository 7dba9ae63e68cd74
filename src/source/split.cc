#include "src/source/split.h"

#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "src/base/json/text.h"
#include "src/base/strings.h"

namespace quorvane::source {
namespace {

// A copy of `batch` without its data, carrying `data`.
model::Batch Piece(const model::Batch& batch, std::string data) {
  model::Batch b;
  b.cursor_key = batch.cursor_key;
  b.next_cursor = batch.next_cursor;
  b.format = batch.format;
  b.category = batch.category;
  b.tags = batch.tags;
  b.received_at = batch.received_at;
  b.data = std::move(data);
  return b;
}

// The pieces of a JSON array of more than kMaxBatchRecords elements;
// nothing when `data` is not a valid array of that many.
std::vector<model::Batch> SplitArray(const model::Batch& batch,
                                     std::string_view data) {
  std::vector<model::Batch> out;
  if (!base::json::ValidText(data)) return out;
  const base::json::RawValue top = base::json::ValidatedValue(data);
  if (top.kind != base::json::TextKind::kArray) return out;
  std::string piece;
  size_t count = 0;
  bool over = false;
  base::json::ForEachElement(top, [&](const base::json::RawValue& v) {
    if (count == model::kMaxBatchRecords) {
      piece.push_back(']');
      out.push_back(Piece(batch, std::move(piece)));
      piece.clear();
      count = 0;
      over = true;
    }
    piece.push_back(count == 0 ? '[' : ',');
    piece.append(v.raw);
    ++count;
    return true;
  });
  if (!over) return {};
  piece.push_back(']');
  out.push_back(Piece(batch, std::move(piece)));
  return out;
}

}  // namespace

base::Result<std::vector<model::Batch>> SplitRecords(model::Batch batch) {
  std::vector<model::Batch> out;
  const bool lines = batch.format == "text" || batch.format == "ndjson";
  // A cursor belongs to exactly one stored batch.
  if (!batch.data || (!lines && batch.format != "json") ||
      !batch.cursor_key.empty() || !batch.next_cursor.empty()) {
    out.push_back(std::move(batch));
    return out;
  }
  const std::string_view data = *batch.data;
  if (!lines) {
    // Fewer bytes than records' separators cannot hold too many records.
    if (data.size() > 2 * model::kMaxBatchRecords) {
      out = SplitArray(batch, data);
    }
    if (out.empty()) out.push_back(std::move(batch));
    return out;
  }

  // Lines end at a line feed; one of only white space is no record.
  size_t start = 0;  // of the current piece
  size_t count = 0;
  size_t pos = 0;
  while (pos < data.size()) {
    const void* nl = std::memchr(data.data() + pos, '\n', data.size() - pos);
    const size_t end =
        nl == nullptr ? data.size()
                      : static_cast<size_t>(static_cast<const char*>(nl) -
                                            data.data());
    if (end - pos + 1 > model::kMaxBatchLineBytes) return ErrRecordLineTooLong;
    if (!base::IsBlank(data.substr(pos, end - pos))) {
      if (count == model::kMaxBatchRecords) {
        out.push_back(Piece(batch, std::string(data.substr(start, pos - start))));
        start = pos;
        count = 0;
      }
      ++count;
    }
    pos = nl == nullptr ? end : end + 1;
  }
  if (out.empty()) {
    out.push_back(std::move(batch));
    return out;
  }
  out.push_back(Piece(batch, std::string(data.substr(start))));
  return out;
}

}  // namespace quorvane::source
