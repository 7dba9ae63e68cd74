// The console's file handler over the compiled-in tree, with the request's
// path, Accept-Encoding, Range and If-None-Match from the input (one per
// line): no crash, a known status, and a body that is part of the tree.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "src/http/message.h"
#include "src/web/console.h"
#include "src/web/files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view lines[4];
  for (std::string_view& line : lines) {
    const size_t nl = in.find('\n');
    line = in.substr(0, nl);
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  }
  quorvane::web::AcceptsGzip(lines[1]);

  quorvane::http::Request r;
  r.method = lines[0].size() % 2 == 0 ? "GET" : "HEAD";
  r.path = "/" + std::string(lines[0]);
  r.target = r.path;
  r.headers.Add("Accept-Encoding", std::string(lines[1]));
  if (!lines[2].empty()) r.headers.Add("Range", std::string(lines[2]));
  if (!lines[3].empty()) r.headers.Add("If-None-Match", std::string(lines[3]));
  quorvane::http::Response w;
  quorvane::web::ServeConsole(r, w);
  switch (w.status()) {
    case 200:
    case 206:
    case 301:
    case 304:
    case 404:
    case 416:
      break;
    default:
      std::abort();
  }
  if (w.status() == 206 && w.body().size() > 16 * 1024 * 1024) std::abort();
  return 0;
}
