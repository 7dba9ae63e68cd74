/*
 * Checks the settings of an HTTP poller, extracts the records of a sample body, derives the cursor
 * key and chooses the fetch. The "pagination" setting steers most of this: with "none" the body is
 * fetched raw and there is no key, while any other mode walks pages and hashes its contract into
 * one. The functions share no state beyond the config they are given.
 */
#include "src/source/kinds/http_client.h"

#include <string_view>
#include <utility>

#include "src/base/crypto.h"
#include "src/base/json/parse.h"
#include "src/base/json/value.h"
#include "src/base/json_writer.h"
#include "src/base/strings.h"
#include "src/source/adapter.h"
#include "src/source/config.h"
#include "src/source/platform.h"
#include "src/source/pages.h"
#include "src/source/pull_config.h"
#include "src/source/sample.h"

namespace quorvane::source::kinds {
namespace {

using base::Error;
using base::json::Value;

// Each row is a name, its default, its minimum and its maximum. The defaults of "page_size",
// "start_page" and "start_offset" are repeated as fallbacks in PaginationContract and must change
// together with it.
constexpr IntRange kPaginationRanges[] = {
    {"max_pages", 100, 1, 1000},
    {"page_size", 100, 1, 10000},
    {"start_page", 1, 0, 1000000000},
    {"start_offset", 0, 0, 1000000000},
};

// The settings that decide which pages a paginated poll walks and where it
// starts; "max_pages", "pagination_end", the format, headers and
// credentials stay out, so changing them keeps the position.
Value PaginationContract(const model::ConfigMap& config,
                         std::string_view mode) {
  Value contract = Value::MakeObject();
  // Fallbacks are written out as values, so leaving "method" unset and setting it to "GET" give
  // the same contract and thus the same key.
  contract.Set("url", Value(TextValue(config, "url")));
  contract.Set("method", Value(TextValue(config, "method", "GET")));
  contract.Set("pagination", Value(mode));
  contract.Set("items_path", Value(TextValue(config, "items_path")));
  // Only settings the mode uses are added, so editing "cursor_param" while in page mode leaves the
  // key alone. The "link" mode needs nothing beyond the four members above.
  if (mode == "cursor") {
    contract.Set("next_cursor_path",
                 Value(TextValue(config, "next_cursor_path", "/next_cursor")));
    contract.Set("cursor_param",
                 Value(TextValue(config, "cursor_param", "cursor")));
  } else if (mode == "page" || mode == "offset") {
    const bool page = mode == "page";
    contract.Set("page_param", Value(TextValue(config, "page_param",
                                               page ? "page" : "offset")));
    // Both modes share the member "start": unset, it is 1 for pages and 0 for offsets.
    contract.Set("start", Value(page ? Num(config, "start_page", 1)
                                     : Num(config, "start_offset", 0)));
    contract.Set("page_size_param",
                 Value(TextValue(config, "page_size_param", "limit")));
    contract.Set("page_size", Value(Num(config, "page_size", 100)));
  }
  return contract;
}

}  // namespace

Error HttpClientCheck(const model::ConfigMap& config) {
  QV_RETURN_IF_ERROR(HttpEndpoint(TextValue(config, "url")));
  const std::string_view pagination = TextValue(config, "pagination", "none");
  if (pagination != "none" && pagination != "link" && pagination != "cursor" &&
      pagination != "page" && pagination != "offset") {
    return Error::New(
        "HTTP pagination 应为 none、link、cursor、page 或 offset");
  }
  // Leftover paging settings are not looked at when pagination is off, so they cannot block a
  // plain poll.
  if (pagination == "none") return Error();
  if (TextValue(config, "method", "GET") != "GET") {
    return Error::New("HTTP 分页当前仅支持 GET");
  }
  const bool json = TextValue(config, "format", "json") == "json";
  // Link paging may carry another format, but only without "items_path", which is refused further
  // down for anything but JSON.
  if (pagination != "link" && !json) {
    return Error::New("游标/页码/偏移分页须使用 JSON");
  }
  if (const std::string_view end = TextValue(config, "pagination_end", "stop");
      end != "stop" && end != "restart") {
    return Error::New("分页结束方式应为 stop 或 restart");
  }
  for (std::string_view key : {"items_path", "next_cursor_path"}) {
    const std::string_view path = TextValue(config, key);
    if (!path.empty() && path.front() != '/') {
      return Error::New("JSON 路径应为 / 开头的 JSON Pointer");
    }
  }
  if (!TextValue(config, "items_path").empty() && !json) {
    return Error::New("JSON 数据路径须使用 JSON 格式");
  }
  for (std::string_view key :
       {"cursor_param", "page_param", "page_size_param"}) {
    // A missing name is fine because a default stands in for it; one that is present but blank is
    // refused.
    if (config.Find(key) != nullptr &&
        base::TrimSpace(TextValue(config, key)).empty()) {
      return Error::New("HTTP 分页查询参数名称不能为空");
    }
  }
  return IntegerRanges(config, kPaginationRanges);
}

// Applies the ranges whatever the pagination mode is, whereas HttpClientCheck returns before
// reaching them when the mode is "none".
Error HttpClientNumbers(const model::ConfigMap& config) {
  return IntegerRanges(config, kPaginationRanges);
}

Error HttpClientSampleData(model::Batch& batch, const model::ConfigMap& config,
                           const Platform& platform) {
  // The records under `items_path` of a JSON body, written again with
  // their numbers as they were.
  const std::string_view path = TextValue(config, "items_path");
  if (path.empty()) return Error();
  const std::string data = batch.data.value_or("");
  size_t end = 0;
  base::Result<Value> doc = base::json::ParseFirst(data, &end);
  if (!doc.ok()) return ErrSampleNotJson;
  // Only whitespace may follow the first document: {"a":1} {"a":2} is refused rather than cut down
  // to its first half.
  if (!base::TrimSpace(std::string_view(data).substr(end)).empty()) {
    return ErrSampleManyJson;
  }
  if (!platform.readers.json_path) return ErrNoReader;
  base::Result<Value> items = platform.readers.json_path(*doc, path);
  // A path that leads to null is treated like one that leads nowhere. Until the final assignment
  // the batch keeps its original data.
  if (!items.ok() || items->is_null()) return ErrSamplePath;
  base::JsonWriter w;
  base::json::WriteJsonNumbersAsWritten(w, *items);
  QV_ASSIGN_OR_RETURN(batch.data, w.Finish());
  return Error();
}

std::string HttpClientCursorKey(const model::ConfigMap& config) {
  const std::string_view mode = TextValue(config, "pagination", "none");
  if (mode == "none") return {};
  // Object members come out sorted by name and integers in plain decimal;
  // strings are escaped as the JSON writer escapes every document.
  base::JsonWriter w;
  base::json::WriteJson(w, PaginationContract(config, mode));
  // The key is "http:" and 64 hex digits. Adding a member to the contract or altering a fallback
  // changes it for existing sources, which then no longer match the key they had.
  return "http:" + base::Sha256Hex(w.str());
}

Error HttpClientFetch(Adapter& adapter, const base::Context& ctx,
                      HttpClient& client) {
  // This is the same test as in HttpClientCursorKey, so pages are walked exactly when a key
  // exists.
  if (TextValue(adapter.flow.source.config, "pagination", "none") != "none") {
    return FetchPages(adapter, ctx, client);
  }
  return FetchRaw(adapter, ctx, client);
}

}  // namespace quorvane::source::kinds
