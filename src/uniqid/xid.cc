/*
 * Builds 12-byte identifiers from the time, the machine, the process and a running counter, and
 * writes them as text. One Generator, made on the first call, keeps the machine bytes, process
 * number and counter for the life of the process, and NewId combines them with the seconds it is
 * given. Since the time comes first and the alphabet ascends in character order, texts with the
 * same prefix sort by their second.
 */
#include "src/uniqid/xid.h"

#include <openssl/rand.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <random>

#include "src/base/crypto.h"

namespace quorvane::uniqid {
namespace {

constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuv";

// Takes the first non-empty first line of the two files, else the host name, and keeps three bytes
// of its MD5 digest, so the value stays the same across restarts.
std::array<uint8_t, 3> ReadMachineId() {
  std::string source;
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::ifstream in(path);
    if (in && std::getline(in, source) && !source.empty()) break;
    source.clear();
  }
  if (source.empty()) {
    // The zeroed array and the byte held back guarantee a terminator even if the name is cut off.
    char host[256] = {};
    if (gethostname(host, sizeof(host) - 1) == 0) source = host;
  }
  std::array<uint8_t, 3> out{};
  if (source.empty()) {
    // No stable name for this machine: random bytes still keep identifiers
    // of different machines apart with high probability.
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
      std::random_device rd;
      for (auto& b : out) b = static_cast<uint8_t>(rd());
    }
    return out;
  }
  const std::string digest = base::DigestBytes(base::Digest::kMd5, source);
  out = {static_cast<uint8_t>(digest[0]), static_cast<uint8_t>(digest[1]),
         static_cast<uint8_t>(digest[2])};
  return out;
}

uint32_t RandomCounterStart() {
  uint8_t b[3] = {};
  if (RAND_bytes(b, sizeof(b)) != 1) {
    std::random_device rd;
    return rd() & 0xFFFFFF;
  }
  return (uint32_t{b[0]} << 16) | (uint32_t{b[1]} << 8) | b[2];
}

struct Generator {
  std::array<uint8_t, 3> machine = ReadMachineId();
  uint16_t pid = static_cast<uint16_t>(getpid());
  std::atomic<uint32_t> counter{RandomCounterStart()};
};

Generator& TheGenerator() {
  // Built on first use, so no start-up order matters.
  static Generator g;
  return g;
}

}  // namespace

Id NewId(uint32_t unix_seconds) {
  Generator& g = TheGenerator();
  // Each caller gets its own number, and relaxed order suffices because no other data depends on
  // it. Only the low 24 bits are stored, so values repeat after 16777216 calls and the time must
  // tell those apart.
  const uint32_t n = g.counter.fetch_add(1, std::memory_order_relaxed);
  Id id{};
  id[0] = static_cast<uint8_t>(unix_seconds >> 24);
  id[1] = static_cast<uint8_t>(unix_seconds >> 16);
  id[2] = static_cast<uint8_t>(unix_seconds >> 8);
  id[3] = static_cast<uint8_t>(unix_seconds);
  id[4] = g.machine[0];
  id[5] = g.machine[1];
  id[6] = g.machine[2];
  id[7] = static_cast<uint8_t>(g.pid >> 8);
  id[8] = static_cast<uint8_t>(g.pid);
  id[9] = static_cast<uint8_t>(n >> 16);
  id[10] = static_cast<uint8_t>(n >> 8);
  id[11] = static_cast<uint8_t>(n);
  return id;
}

Id NewId() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return NewId(static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(now).count()));
}

std::string IdText(const Id& id) {
  std::string out(20, '0');
  // 96 bits in 5-bit groups, most significant first; the last group holds
  // the final bit followed by four zero bits.
  uint32_t acc = 0;
  int bits = 0;
  size_t pos = 0;
  for (uint8_t byte : id) {
    acc = (acc << 8) | byte;
    bits += 8;
    // At most four bits wait between bytes. For 0x4d 0x88 the first five bits are 01001, giving
    // '9', and the next five are 10110, giving 'm'.
    while (bits >= 5) {
      bits -= 5;
      out[pos++] = kAlphabet[(acc >> bits) & 0x1F];
    }
  }
  if (bits > 0) out[pos++] = kAlphabet[(acc << (5 - bits)) & 0x1F];
  return out;
}

std::string XID(std::string_view prefix) {
  std::string out(prefix);
  out += IdText(NewId());
  return out;
}

}  // namespace quorvane::uniqid
