// Fuzzes the reader of the first JSON document of a response body and the
// writers of what it read: the end it reports lies within the input, and
// the value written back with its numbers as they were read parses again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "src/base/json/parse.h"
#include "src/base/json/value.h"
#include "src/base/json_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace json = quorvane::base::json;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t end = 0;
  quorvane::base::Result<json::Value> v = json::ParseFirst(input, &end);
  if (!v.ok()) return 0;
  if (end > input.size()) std::abort();
  (void)json::FormatV(*v);
  quorvane::base::JsonWriter w;
  json::WriteJsonNumbersAsWritten(w, *v);
  quorvane::base::Result<std::string> text = w.Finish();
  if (text.ok() && !json::Parse(*text).ok()) std::abort();
  return 0;
}
