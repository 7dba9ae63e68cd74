#pragma once

// DNS look-ups of SRV, A and AAAA records over UDP: the query we send and
// the reader of the answer that comes back. The answer is outside input,
// so the reader bounds everything it follows: the message size, the
// records it takes, the compression pointers of one name and the name's
// length.
//
// Thread-safety: pure, apart from Lookup's own socket.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/result.h"

namespace quorvane::protocol::dns {

enum class Type : uint16_t { kA = 1, kAAAA = 28, kSRV = 33 };

// The most bytes of an answer we read (what the query advertises).
inline constexpr size_t kMaxMessageBytes = 4096;
// The most answer records we take from one message.
inline constexpr size_t kMaxRecords = 512;
// The most compression pointers one name may follow.
inline constexpr int kMaxPointers = 32;

struct Srv {
  uint16_t priority = 0;
  uint16_t weight = 0;
  uint16_t port = 0;
  std::string target{};  // without the final dot
};

struct Answer {
  // The server said the name does not exist, or that it has no record of
  // the type asked for.
  bool not_found = false;
  // A and AAAA: addresses in text form ("192.0.2.1", "2001:db8::1").
  std::vector<std::string> addresses{};
  // SRV: the records by priority, then by weight, heaviest first.
  std::vector<Srv> srvs{};
};

// A recursive query of `name` (dots between labels, a final dot allowed)
// with an EDNS record that advertises kMaxMessageBytes. A label over 63
// bytes, an empty label or a name over 253 bytes fails.
base::Result<std::string> EncodeQuery(uint16_t id, std::string_view name,
                                      Type type);

// Reads the answer to query `id` of `type`: the records of that type in
// the answer section (any owner name, so a CNAME chain is followed as the
// server wrote it). A truncated answer, a server failure and a malformed
// message fail.
base::Result<Answer> DecodeAnswer(std::string_view message, uint16_t id,
                                  Type type);

// The server of the system resolver: the first "nameserver" of
// /etc/resolv.conf as "host:port", else "127.0.0.1:53".
std::string SystemServer();

// One query to `server` ("host:port", an IP address) and its answer,
// within `ctx`.
base::Result<Answer> Lookup(const base::Context& ctx, std::string_view server,
                            std::string_view name, Type type);

}  // namespace quorvane::protocol::dns
