#include "src/testing/base64_reference.h"

#include <cstdint>

namespace quorvane::testing {
namespace {

int Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool Newline(char c) { return c == '\r' || c == '\n'; }

base::Error Bad(size_t at) {
  return base::Error::New("illegal base64 data at input byte " +
                          std::to_string(at));
}

}  // namespace

base::Result<std::string> ReferenceBase64Decode(std::string_view text) {
  std::string out;
  size_t i = 0;
  auto skip_newlines = [&] {
    while (i < text.size() && Newline(text[i])) ++i;
  };
  for (;;) {
    // One quantum: up to four symbols, newlines between them skipped.
    uint32_t bits = 0;
    int symbols = 0;
    while (symbols < 4) {
      skip_newlines();
      if (i == text.size()) {
        if (symbols == 0) return out;
        // A short last quantum, reported where Go reports it: as many
        // bytes before the end as it has symbols.
        return Bad(i - static_cast<size_t>(symbols));
      }
      const char c = text[i++];
      if (const int v = Value(c); v >= 0) {
        bits = bits << 6 | static_cast<uint32_t>(v);
        ++symbols;
        continue;
      }
      if (c != '=' || symbols < 2) return Bad(i - 1);
      // Padding: "==" after two symbols, "=" after three, then nothing
      // but newlines.
      if (symbols == 2) {
        skip_newlines();
        if (i == text.size()) return Bad(text.size());
        if (text[i] != '=') return Bad(i - 1);
        ++i;
      }
      skip_newlines();
      if (i < text.size()) return Bad(i);
      bits <<= 6 * (4 - symbols);
      out.push_back(static_cast<char>(bits >> 16));
      if (symbols == 3) out.push_back(static_cast<char>(bits >> 8));
      return out;
    }
    out.push_back(static_cast<char>(bits >> 16));
    out.push_back(static_cast<char>(bits >> 8));
    out.push_back(static_cast<char>(bits));
  }
}

}  // namespace quorvane::testing
