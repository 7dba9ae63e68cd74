// Syslog: one RFC 5424 frame per log point over the socket kind's
// connection.

#include "src/destination/kinds/syslog.h"

#include <fmt/format.h>

#include <utility>

#include "src/base/timefmt.h"
#include "src/destination/encoding.h"
#include "src/destination/kinds/socket.h"
#include "src/destination/messages.h"
#include "src/kind/config.h"

namespace quorvane::destination::kinds::syslog {
namespace {

// The host tag with every byte sequence of one character outside the
// printable ASCII range as one "_"; "-" for no host.
std::string Hostname(const point::Point& pt) {
  const std::string_view host = pt.GetTag("host");
  if (host.empty()) return "-";
  std::string out;
  out.reserve(host.size());
  for (size_t i = 0; i < host.size();) {
    const auto c = static_cast<unsigned char>(host[i]);
    if (c < 0x80) {
      out.push_back(c >= 33 && c <= 126 ? static_cast<char>(c) : '_');
      ++i;
      continue;
    }
    // A lead byte and its continuation bytes are one character; a stray
    // continuation or invalid byte counts as one character of its own.
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    size_t j = 1;
    while (j < len && i + j < host.size() &&
           (static_cast<unsigned char>(host[i + j]) & 0xC0) == 0x80) {
      ++j;
    }
    if (j != len) j = 1;
    out.push_back('_');
    i += j;
  }
  return out;
}

std::string Escaped(std::string_view message) {
  std::string out;
  out.reserve(message.size());
  for (char c : message) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string Frame(const point::Point& pt, int64_t facility) {
  // Floor to the microsecond, also before 1970.
  const int64_t nanos = pt.UnixNano();
  const int64_t micros_floor = nanos - ((nanos % 1000) + 1000) % 1000;
  return fmt::format("<{}>1 {} {} quorvane - - - {}\n", facility * 8 + 6,
                     base::FormatRFC3339Nano(micros_floor), Hostname(pt),
                     Escaped(Message(pt)));
}

SendResult Send(const SendCall& call) {
  base::Result<transport::TlsSettings> tls = MessageTls(call);
  if (!tls.ok()) return {0, tls.error()};
  std::unique_ptr<Connection> scratch;
  base::Result<transport::Conn*> conn =
      socket::Connect(call, tls.value(), &scratch);
  if (!conn.ok()) return {0, conn.error()};
  const int64_t facility = kind::Int(call.destination.config, "facility", 1,
                                     kind::Numbers::kSaturate);
  for (const point::Point& pt : call.points) {
    // The record itself is not sent, but a point its encoding cannot hold
    // fails here as with every kind of the family.
    base::Result<std::string> record = EncodeMessage(call, pt);
    if (!record.ok()) return {0, record.error()};
    base::Error err = socket::WriteMessage(call, *conn.value(), Frame(pt, facility));
    if (!err.ok()) return {0, err};
  }
  return {};
}

}  // namespace quorvane::destination::kinds::syslog
