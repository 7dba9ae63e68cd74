#include "src/source/cursor_key.h"

#include <string_view>

#include "src/base/crypto.h"
#include "src/base/json/value.h"
#include "src/base/json_writer.h"
#include "src/source/config.h"

namespace quorvane::source {
namespace {

using base::json::Value;

// The settings that decide which pages a paginated poll walks and where it
// starts; "max_pages", "pagination_end", the format, headers and
// credentials stay out, so changing them keeps the position.
Value PaginationContract(const model::ConfigMap& config,
                         std::string_view mode) {
  Value contract = Value::MakeObject();
  contract.Set("url", Value(TextValue(config, "url")));
  contract.Set("method", Value(TextValue(config, "method", "GET")));
  contract.Set("pagination", Value(mode));
  contract.Set("items_path", Value(TextValue(config, "items_path")));
  if (mode == "cursor") {
    contract.Set("next_cursor_path",
                 Value(TextValue(config, "next_cursor_path", "/next_cursor")));
    contract.Set("cursor_param",
                 Value(TextValue(config, "cursor_param", "cursor")));
  } else if (mode == "page" || mode == "offset") {
    const bool page = mode == "page";
    contract.Set("page_param", Value(TextValue(config, "page_param",
                                               page ? "page" : "offset")));
    contract.Set("start", Value(page ? Num(config, "start_page", 1)
                                     : Num(config, "start_offset", 0)));
    contract.Set("page_size_param",
                 Value(TextValue(config, "page_size_param", "limit")));
    contract.Set("page_size", Value(Num(config, "page_size", 100)));
  }
  return contract;
}

}  // namespace

std::string CursorKey(const model::Flow& flow) {
  const model::ConfigMap& config = flow.source.config;
  if (flow.source.type == "okta") {
    return "okta:" + base::Sha256Hex(TextValue(config, "url"));
  }
  if (flow.source.type != "http_client") return {};
  const std::string_view mode = TextValue(config, "pagination", "none");
  if (mode == "none") return {};
  // Object members come out sorted by name and integers in plain decimal;
  // strings are escaped as the JSON writer escapes every document.
  base::JsonWriter w;
  base::json::WriteJson(w, PaginationContract(config, mode));
  return "http:" + base::Sha256Hex(w.str());
}

}  // namespace quorvane::source
