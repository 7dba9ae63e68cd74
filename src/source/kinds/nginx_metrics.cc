/*
 * Turns the text of an NGINX stub_status page into seven integer fields. NginxFields walks a fixed
 * layout and the body side by side, with one index in each, and fails at the first mismatch, so a
 * caller gets all seven values or an error. NginxFetch hands that parser to FetchStatus along with
 * the HTTP client.
 */
#include "src/source/kinds/nginx_metrics.h"

#include <array>
#include <cstdint>
#include <string>

#include "src/base/strconv.h"

namespace quorvane::source::kinds {
namespace {

constexpr base::ErrorSentinel ErrNginxLayout{"NGINX stub_status 格式无效"};

constexpr std::string_view kLayout =
    "Active connections: %d\nserver accepts handled requests\n %d %d %d\n"
    "Reading: %d Writing: %d Waiting: %d";

// In the order of the %d marks in kLayout, since values are paired with names by position; the two
// counts have to match as well.
constexpr std::array<std::string_view, 7> kNames = {
    "active", "accepted", "handled", "requests",
    "reading", "writing", "waiting"};

}  // namespace

base::Result<point::Dict> NginxFields(std::string_view body) {
  std::array<int64_t, 7> values{};
  size_t found = 0;
  size_t in = 0;
  auto skip_spaces = [&]() {
    size_t n = 0;
    while (in < body.size() && body[in] == ' ') ++in, ++n;
    return n;
  };
  for (size_t at = 0; at < kLayout.size();) {
    if (kLayout.substr(at, 2) == "%d") {
      // The sign stays in the slice that is parsed but is no digit itself: "+7" reads as 7, while
      // a lone "-" fails.
      const size_t start = in;
      if (in < body.size() && (body[in] == '+' || body[in] == '-')) ++in;
      const size_t digits = in;
      while (in < body.size() && body[in] >= '0' && body[in] <= '9') ++in;
      if (in == digits) return ErrNginxLayout;
      base::Result<int64_t> v = base::ParseInt(body.substr(start, in - start));
      if (!v.ok()) return ErrNginxLayout;
      values[found++] = *v;
      at += 2;
    } else if (kLayout[at] == ' ') {
      // The space that opens a line is optional; any other run of spaces
      // takes one or more.
      const bool line_start = at > 0 && kLayout[at - 1] == '\n';
      while (at < kLayout.size() && kLayout[at] == ' ') ++at;
      if (skip_spaces() == 0 && !line_start) return ErrNginxLayout;
    } else if (kLayout[at] == '\n') {
      // Spaces before the line end are skipped and "\r\n" passes for "\n", so "Active connections:
      // 3 \r\n" matches the first line.
      skip_spaces();
      if (in < body.size() && body[in] == '\r') ++in;
      if (in >= body.size() || body[in] != '\n') return ErrNginxLayout;
      ++in;
      ++at;
    } else {
      if (in >= body.size() || body[in] != kLayout[at]) return ErrNginxLayout;
      ++in;
      ++at;
    }
  }
  point::Dict fields;
  for (size_t i = 0; i < kNames.size(); ++i) {
    fields.emplace(std::string(kNames[i]), values[i]);
  }
  return fields;
}

base::Error NginxFetch(Adapter& adapter, const base::Context& ctx,
                       HttpClient& client) {
  return FetchStatus(adapter, ctx, client, &NginxFields);
}

}  // namespace quorvane::source::kinds
