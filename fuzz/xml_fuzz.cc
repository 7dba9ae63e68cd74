// Fuzzes XML reading and XPath selection: any document and expression end
// with a text, no match or an error, within the sanitizers' bounds.
//
// Input: the first byte is the length of the XPath expression, which
// follows it; the rest is the document.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/base/xml/xml.h"

namespace {

constexpr size_t kMaxInput = 64 << 10;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > kMaxInput) return 0;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t xpath_len = std::min<size_t>(data[0], size - 1);
  (void)quorvane::base::xml::FirstNodeText(input.substr(1 + xpath_len),
                                           input.substr(1, xpath_len));
  // The same document under a fixed expression that walks every node.
  (void)quorvane::base::xml::FirstNodeText(input.substr(1 + xpath_len),
                                           "//node()[last()]");
  return 0;
}
