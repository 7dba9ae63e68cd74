/*
 * Turns a name and type into a UDP query and the reply's bytes into addresses or SRV targets.
 * Lookup parses the server address, sends what EncodeQuery builds under a random id, and hands the
 * first reply with that id to DecodeAnswer. That walks the message front to back with one Reader,
 * which checks the bytes left before it moves, except in Bytes, where the caller does. Between
 * look-ups only the random engine of each thread is kept.
 */
#include "src/protocol/dns/dns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "src/base/strings.h"
#include "src/base/url.h"

namespace quorvane::protocol::dns {
namespace {

using base::Error;

constexpr size_t kHeaderBytes = 12;
// Counted in dotted text; on the wire the first length byte and the closing zero byte bring 253 to
// the 255 a DNS name may take.
constexpr size_t kMaxNameBytes = 253;
constexpr uint16_t kClassIN = 1;
constexpr uint16_t kTypeOPT = 41;

void Put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xff));
}

Error Malformed(std::string_view what) {
  return Error::New("DNS answer malformed: " + std::string(what));
}

// Invariant: pos_ <= msg_.size(), so the unsigned msg_.size() - pos_ cannot wrap. A failed read
// may already have moved pos_ (U32 takes its high half first), so the message is given up after
// one.
class Reader {
 public:
  explicit Reader(std::string_view msg) : msg_(msg) {}

  size_t pos() const { return pos_; }
  bool U16(uint16_t* v) {
    if (msg_.size() - pos_ < 2) return false;
    *v = static_cast<uint16_t>(
        (static_cast<uint8_t>(msg_[pos_]) << 8) |
        static_cast<uint8_t>(msg_[pos_ + 1]));
    pos_ += 2;
    return true;
  }
  bool U32(uint32_t* v) {
    uint16_t hi = 0, lo = 0;
    if (!U16(&hi) || !U16(&lo)) return false;
    *v = (uint32_t{hi} << 16) | lo;
    return true;
  }
  bool Skip(size_t n) {
    if (msg_.size() - pos_ < n) return false;
    pos_ += n;
    return true;
  }
  // A name at the current position; pointers are followed from the start
  // of the message, at most kMaxPointers of them, each strictly backwards.
  base::Result<std::string> Name() {
    std::string name;
    size_t at = pos_;
    bool jumped = false;
    int pointers = 0;
    while (true) {
      if (at >= msg_.size()) return Malformed("name runs past the end");
      const uint8_t len = static_cast<uint8_t>(msg_[at]);
      if ((len & 0xc0) == 0xc0) {
        if (at + 1 >= msg_.size()) return Malformed("cut pointer");
        const size_t target =
            (size_t{len & 0x3fu} << 8) | static_cast<uint8_t>(msg_[at + 1]);
        // Backwards alone does not end a loop: a one-byte label at 12 followed at 14 by a pointer
        // to 12 passes this test each round. The pointer count or the name length stops it.
        if (target >= at) return Malformed("pointer does not point back");
        if (++pointers > kMaxPointers) return Malformed("too many pointers");
        // The next read starts behind the first pointer, not where the name ended, so later jumps
        // leave pos_ alone.
        if (!jumped) pos_ = at + 2;
        jumped = true;
        at = target;
        continue;
      }
      // Top bits 01 and 10 mark neither a label nor a pointer; past this line len is at most 63.
      if ((len & 0xc0) != 0) return Malformed("label type");
      if (len == 0) {
        if (!jumped) pos_ = at + 1;
        break;
      }
      if (msg_.size() - at - 1 < len) return Malformed("label runs past the end");
      if (!name.empty()) name.push_back('.');
      name.append(msg_.substr(at + 1, len));
      if (name.size() > kMaxNameBytes) return Malformed("name too long");
      at += 1 + len;
    }
    return name;
  }
  // Unchecked: the caller must know that n bytes are left. The view points into the message.
  std::string_view Bytes(size_t n) {
    std::string_view out = msg_.substr(pos_, n);
    pos_ += n;
    return out;
  }

 private:
  std::string_view msg_;
  size_t pos_ = 0;
};

// "host:port" of an IP address; a bare address takes port 53.
bool ServerAddress(std::string_view server, sockaddr_storage* ss,
                   socklen_t* len) {
  std::string host(server);
  uint16_t port = 53;
  if (base::Result<base::HostPort> hp = base::SplitHostPort(server); hp.ok()) {
    host = hp->host;
    int p = 0;
    for (char c : hp->port) {
      // p is tested before it grows, so the int stays below 655360 however many digits come; an
      // empty port leaves 0 and fails below.
      if (c < '0' || c > '9' || p > 65535) return false;
      p = p * 10 + (c - '0');
    }
    if (p < 1 || p > 65535) return false;
    port = static_cast<uint16_t>(p);
  }
  *ss = {};
  auto* v4 = reinterpret_cast<sockaddr_in*>(ss);
  // inet_pton takes numeric addresses only, so a server given by name is refused, not looked up.
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    *len = sizeof(sockaddr_in);
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(ss);
  if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    *len = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

base::Result<std::string> EncodeQuery(uint16_t id, std::string_view name,
                                      Type type) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > kMaxNameBytes) {
    return Error::New("DNS name length invalid");
  }
  std::string out;
  Put16(out, id);
  Put16(out, 0x0100);  // recursion desired
  Put16(out, 1);       // one question
  Put16(out, 0);
  Put16(out, 0);
  Put16(out, 1);  // the OPT record
  // "a.test" becomes 1 a 4 test 0. The limit of 63 also keeps the top two bits of a length byte
  // clear, which would mark a pointer.
  for (std::string_view label : base::Split(name, '.')) {
    if (label.empty() || label.size() > 63) {
      return Error::New("DNS name label invalid");
    }
    out.push_back(static_cast<char>(label.size()));
    out.append(label);
  }
  out.push_back('\0');
  Put16(out, static_cast<uint16_t>(type));
  Put16(out, kClassIN);
  out.push_back('\0');  // root owner
  Put16(out, kTypeOPT);
  // In an OPT record the class field carries the UDP size the sender accepts. The next two values
  // fill the 32 bits of the TTL, the last is the length of the empty data.
  Put16(out, static_cast<uint16_t>(kMaxMessageBytes));
  Put16(out, 0);
  Put16(out, 0);
  Put16(out, 0);
  return out;
}

base::Result<Answer> DecodeAnswer(std::string_view message, uint16_t id,
                                  Type type) {
  if (message.size() > kMaxMessageBytes) return Malformed("too long");
  Reader r(message);
  uint16_t got_id = 0, flags = 0, qd = 0, an = 0, ns = 0, ar = 0;
  if (!r.U16(&got_id) || !r.U16(&flags) || !r.U16(&qd) || !r.U16(&an) ||
      !r.U16(&ns) || !r.U16(&ar)) {
    return Malformed("short header");
  }
  if (got_id != id) return Malformed("id differs from the query");
  if ((flags & 0x8000) == 0) return Malformed("not a response");
  if ((flags & 0x0200) != 0) return Error::New("DNS answer truncated");
  const int rcode = flags & 0x000f;
  Answer out;
  if (rcode == 3) {
    out.not_found = true;
    return out;
  }
  if (rcode != 0) return Error::New("DNS server answered rcode " + std::to_string(rcode));
  if (an > kMaxRecords) return Malformed("too many records");
  // The question count needs no cap: each takes at least 5 bytes, so a false count soon runs into
  // the end of the message.
  for (uint16_t i = 0; i < qd; ++i) {
    QV_RETURN_IF_ERROR(r.Name().error());
    if (!r.Skip(4)) return Malformed("short question");
  }
  for (uint16_t i = 0; i < an; ++i) {
    QV_RETURN_IF_ERROR(r.Name().error());
    uint16_t rtype = 0, rclass = 0, rdlen = 0;
    uint32_t ttl = 0;
    if (!r.U16(&rtype) || !r.U16(&rclass) || !r.U32(&ttl) || !r.U16(&rdlen)) {
      return Malformed("short record");
    }
    const size_t start = r.pos();
    if (message.size() - start < rdlen) return Malformed("record data runs past the end");
    // A CNAME among the answers lands here: it is passed over by its length, and the addresses it
    // leads to are taken from their own records.
    if (rtype != static_cast<uint16_t>(type) || rclass != kClassIN) {
      r.Skip(rdlen);
      continue;
    }
    switch (type) {
      case Type::kA:
      case Type::kAAAA: {
        const bool v4 = type == Type::kA;
        // inet_ntop reads 4 or 16 bytes by family, whatever rdlen says, so the length has to match
        // exactly.
        if (rdlen != (v4 ? 4 : 16)) return Malformed("address length");
        char text[INET6_ADDRSTRLEN] = {};
        std::string_view raw = r.Bytes(rdlen);
        inet_ntop(v4 ? AF_INET : AF_INET6, raw.data(), text, sizeof(text));
        out.addresses.emplace_back(text);
        break;
      }
      case Type::kSRV: {
        Srv srv;
        if (!r.U16(&srv.priority) || !r.U16(&srv.weight) || !r.U16(&srv.port)) {
          return Malformed("short SRV record");
        }
        QV_ASSIGN_OR_RETURN(srv.target, r.Name());
        // Name is bounded by the message, not by the record, so a target that ends short of rdlen
        // or beyond it is caught here.
        if (r.pos() != start + rdlen) return Malformed("SRV record length");
        out.srvs.push_back(std::move(srv));
        break;
      }
    }
  }
  // Equal records keep the server's order. As (priority, weight), (20,0), (10,1), (10,5) becomes
  // (10,5), (10,1), (20,0).
  std::stable_sort(out.srvs.begin(), out.srvs.end(),
                   [](const Srv& a, const Srv& b) {
                     if (a.priority != b.priority) return a.priority < b.priority;
                     return a.weight > b.weight;
                   });
  if (out.addresses.empty() && out.srvs.empty()) out.not_found = true;
  return out;
}

std::string SystemServer() {
  std::ifstream in("/etc/resolv.conf");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key, value;
    if (words >> key >> value && key == "nameserver") {
      // An IPv6 address needs brackets to part it from the port: ::1 becomes [::1]:53.
      if (value.find(':') != std::string::npos) return "[" + value + "]:53";
      return value + ":53";
    }
  }
  return "127.0.0.1:53";
}

base::Result<Answer> Lookup(const base::Context& ctx, std::string_view server,
                            std::string_view name, Type type) {
  sockaddr_storage ss;
  socklen_t len = 0;
  if (!ServerAddress(server, &ss, &len)) {
    return Error::New("DNS server address invalid: " + std::string(server));
  }
  static thread_local std::mt19937 rng{std::random_device{}()};
  const auto id = static_cast<uint16_t>(rng());
  QV_ASSIGN_OR_RETURN(std::string query, EncodeQuery(id, name, type));
  Fd sock{::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
  if (sock.fd < 0) return Error::New("DNS socket: " + std::string(strerror(errno)));
  // A connected UDP socket takes datagrams from this server's address and port only, and a closed
  // port there can show up as an error on a later call.
  if (::connect(sock.fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
      ::send(sock.fd, query.data(), query.size(), 0) < 0) {
    return Error::New("DNS send: " + std::string(strerror(errno)));
  }
  std::string buf(kMaxMessageBytes, '\0');
  // The query is sent once; if it or its reply is lost, the loop runs until ctx ends.
  while (true) {
    if (ctx.Done()) return ctx.Err();
    // Short waits, so the end of `ctx` is seen even without a deadline.
    int wait_ms = 100;
    if (std::optional<base::Context::TimePoint> deadline = ctx.Deadline()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      // The cast drops the fraction, so 0.4 ms left would mean a wait of 0 and a busy loop; the +
      // 1 prevents that. With 40 ms left it waits 41, with 5 s left 100.
      wait_ms = static_cast<int>(std::clamp<int64_t>(left.count() + 1, 1, 100));
    }
    pollfd p{sock.fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, wait_ms);
    if (ready < 0 && errno != EINTR) {
      return Error::New("DNS poll: " + std::string(strerror(errno)));
    }
    if (ready <= 0) continue;
    const ssize_t n = ::recv(sock.fd, buf.data(), buf.size(), 0);
    if (n < 0) {
      // poll can report a datagram that recv then does not deliver; being non-blocking, recv
      // returns EAGAIN and the wait goes on.
      if (errno == EAGAIN || errno == EINTR) continue;
      return Error::New("DNS receive: " + std::string(strerror(errno)));
    }
    const std::string_view message(buf.data(), static_cast<size_t>(n));
    // A datagram of another query (a late answer on a reused port) is
    // dropped, not taken for ours.
    if (message.size() >= 2 &&
        ((static_cast<uint8_t>(message[0]) << 8) |
         static_cast<uint8_t>(message[1])) != id) {
      continue;
    }
    return DecodeAnswer(message, id, type);
  }
}

}  // namespace quorvane::protocol::dns
