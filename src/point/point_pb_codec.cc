// Wire decoding, exact sizes and back-to-front encoding of the point
// messages.

#include <bit>
#include <cassert>
#include <cstring>
#include <limits>

#include "fmt/format.h"
#include "src/point/point_pb.h"

namespace quorvane::point {

namespace {

using base::Error;
using base::Result;

// ---------------------------------------------------------------------------
// Sizes.

// ceil(bit length / 7) without a division: (bits * 9 + 64) / 64 agrees with
// it for every bit length from 1 to 64.
inline size_t VarintSize(uint64_t v) {
  // The `| 1` makes zero count as one bit, since a zero still takes one byte on the wire.
  const unsigned bits = static_cast<unsigned>(std::bit_width(v | 1));
  // Seven bits give (63 + 64) / 64 = 1 byte, eight bits give 136 / 64 = 2, and 64 bits give 640 /
  // 64 = 10, the longest varint.
  return (bits * 9 + 64) / 64;
}

// Tag byte + length varint + payload of a length-delimited field.
inline size_t LenFieldSize(size_t n) { return 1 + n + VarintSize(n); }

// The size functions mirror the write functions further down: the same presence tests and the same
// fields. A condition changed on one side only makes the writer start before or after the expected
// position, which the asserts in the marshal helpers catch. Unknown bytes already carry their own
// tags, so they count as they are.
size_t AnySize(const Any& m) {
  size_t n = 0;
  if (!m.type_url.empty()) n += LenFieldSize(m.type_url.size());
  if (!m.value.empty()) n += LenFieldSize(m.value.size());
  return n + m.unknown.size();
}

// The cast keeps the two's complement bits, so a negative number has its top bit set and takes ten
// bytes plus the tag. The value 5 takes two bytes in all.
size_t AltSize(const Field_I& a) {
  return 1 + VarintSize(static_cast<uint64_t>(a.i));
}
size_t AltSize(const Field_U& a) { return 1 + VarintSize(a.u); }
size_t AltSize(const Field_F&) { return 9; }
size_t AltSize(const Field_B&) { return 2; }
// A present but empty buffer still costs two bytes, tag and zero length, whereas an absent one
// costs nothing. That keeps the two states distinct after decoding.
size_t AltSize(const Field_D& a) { return a.d ? LenFieldSize(a.d->size()) : 0; }
size_t AltSize(const Field_S& a) { return LenFieldSize(a.s.size()); }
// A present Any with nothing in it likewise takes two bytes, so it decodes as present.
size_t AltSize(const Field_A& a) {
  return a.a ? LenFieldSize(AnySize(*a.a)) : 0;
}
size_t AltSize(const BasicTypes_I& a) {
  return 1 + VarintSize(static_cast<uint64_t>(a.i));
}
size_t AltSize(const BasicTypes_U& a) { return 1 + VarintSize(a.u); }
size_t AltSize(const BasicTypes_F&) { return 9; }
size_t AltSize(const BasicTypes_B&) { return 2; }
size_t AltSize(const BasicTypes_D& a) {
  return a.d ? LenFieldSize(a.d->size()) : 0;
}
size_t AltSize(const BasicTypes_S& a) { return LenFieldSize(a.s.size()); }
// Lets `std::visit` handle a oneof with no value set without a special case.
size_t AltSize(const std::monostate&) { return 0; }

size_t DebugSize(const Debug& m) {
  return m.info.empty() ? 0 : LenFieldSize(m.info.size());
}
size_t AnyDemoSize(const AnyDemo& m) {
  return m.demo.empty() ? 0 : LenFieldSize(m.demo.size());
}
size_t BasicTypesSize(const BasicTypes& m) {
  return std::visit([](const auto& a) { return AltSize(a); }, m.x);
}
size_t ArraySize(const Array& m) {
  size_t n = 0;
  // An element without a value has size 0 but still adds tag and length, two bytes, so the number
  // of elements survives a round trip.
  for (const auto& e : m.arr) n += LenFieldSize(BasicTypesSize(e));
  return n;
}
// The length of one map entry, without its own tag and length prefix.
size_t MapEntrySize(const std::string& key,
                    const std::optional<BasicTypes>& value) {
  // The key is counted even when empty, unlike the plain string fields of the messages, because
  // `WriteMap` always writes it. Key "a" without a value gives 3 here and 5 in `MapSize`, which
  // adds the entry's tag and length.
  size_t n = LenFieldSize(key.size());
  if (value) n += LenFieldSize(BasicTypesSize(*value));
  return n;
}
size_t MapSize(const Map& m) {
  size_t n = 0;
  for (const auto& [k, v] : m.map) n += LenFieldSize(MapEntrySize(k, v));
  return n;
}
// Fields at their default value are left out, except for the oneof, whose alternative decides for
// itself. With key "k", `is_tag` set and a `Field_I` of 5 the sum is 3 + 2 + 2 = 7 bytes.
size_t FieldSize(const Field& m) {
  size_t n = 0;
  if (!m.key.empty()) n += LenFieldSize(m.key.size());
  n += std::visit([](const auto& a) { return AltSize(a); }, m.val);
  if (m.is_tag) n += 2;
  if (m.type != MetricType::UNSPECIFIED) {
    // The enum is widened through signed 64 bits, so a negative value is sign-extended and counted
    // as ten bytes. `WriteField` repeats the same casts; both must agree.
    n += 1 + VarintSize(static_cast<uint64_t>(
                 static_cast<int64_t>(static_cast<int32_t>(m.type))));
  }
  if (!m.unit.empty()) n += LenFieldSize(m.unit.size());
  if (!m.description.empty()) n += LenFieldSize(m.description.size());
  return n;
}
size_t WarnSize(const Warn& m) {
  size_t n = 0;
  if (!m.type.empty()) n += LenFieldSize(m.type.size());
  if (!m.msg.empty()) n += LenFieldSize(m.msg.size());
  return n;
}
size_t PBPointSize(const PBPoint& m) {
  size_t n = 0;
  if (!m.name.empty()) n += LenFieldSize(m.name.size());
  for (const auto& f : m.fields) n += LenFieldSize(FieldSize(f));
  // Time zero is left out and reads back as the default 0; a time before the epoch takes ten bytes
  // after its tag.
  if (m.time != 0) n += 1 + VarintSize(static_cast<uint64_t>(m.time));
  for (const auto& w : m.warns) n += LenFieldSize(WarnSize(w));
  for (const auto& d : m.debugs) n += LenFieldSize(DebugSize(d));
  return n;
}
size_t PBPointsSize(const PBPoints& m) {
  size_t n = 0;
  for (const auto& p : m.arr) n += LenFieldSize(PBPointSize(p));
  return n;
}

// ---------------------------------------------------------------------------
// Back-to-front writing. Every writer takes the position just past where
// its bytes end and returns the position where they start.

inline char* PutVarint(char* p, uint64_t v) {
  // Values below 128 fit one byte and need no size computation; this covers most tags' lengths for
  // short strings.
  if (v < 0x80) {
    *--p = static_cast<char>(v);
    return p;
  }
  // A varint is laid out low group first, so its length is needed before the first byte can be
  // placed. For 300 the position moves back 2, then 0xAC and 0x02 are written forwards.
  p -= VarintSize(v);
  char* q = p;
  while (v >= 0x80) {
    *q++ = static_cast<char>(v | 0x80);
    // Each step drops the seven bits just written; the loop ends with a last group below 0x80,
    // whose clear top bit marks the end.
    v >>= 7;
  }
  *q = static_cast<char>(v);
  return p;
}

inline char* PutTag(char* p, uint8_t tag) {
  *--p = static_cast<char>(tag);
  return p;
}

inline char* PutVarintField(char* p, uint8_t tag, uint64_t v) {
  // The value goes in first and the tag in front of it, since positions move towards the start of
  // the buffer.
  return PutTag(PutVarint(p, v), tag);
}

inline char* PutFixed64Field(char* p, uint8_t tag, double d) {
  uint64_t bits = std::bit_cast<uint64_t>(d);
  p -= 8;
  // Writes the low byte first by shifting, so the little-endian wire order does not depend on the
  // host's byte order.
  for (int i = 0; i < 8; ++i) p[i] = static_cast<char>(bits >> (8 * i));
  return PutTag(p, tag);
}

inline char* PutLenField(char* p, uint8_t tag, std::string_view s) {
  p -= s.size();
  // An empty view may have a null data pointer, which `memcpy` must not be given even for zero
  // bytes.
  if (!s.empty()) std::memcpy(p, s.data(), s.size());
  return PutTag(PutVarint(p, s.size()), tag);
}

// Prefixes a nested message already written at [start, end).
inline char* PutNested(char* start, char* end, uint8_t tag) {
  // The length comes from the two positions, so nested messages need no second size pass while
  // writing. This is the reason for working backwards: by the time a prefix is written, its
  // content is complete.
  return PutTag(PutVarint(start, static_cast<uint64_t>(end - start)), tag);
}

char* WriteAny(const Any& m, char* p) {
  // Unknown fields end up last on the wire, so they are the first thing written here.
  if (!m.unknown.empty()) {
    p -= m.unknown.size();
    std::memcpy(p, m.unknown.data(), m.unknown.size());
  }
  if (!m.value.empty()) p = PutLenField(p, 0x12, m.value);
  if (!m.type_url.empty()) p = PutLenField(p, 0x0A, m.type_url);
  return p;
}

// The tag literals in these overloads are field number times 8 plus wire type: 0x10 is field 2 as
// a varint, 0x21 is field 4 as fixed 64 bits. They must match the case labels and wire checks of
// `DecodeField`. All of them fit one byte, which the sizes above assume.
char* WriteAlt(const Field_I& a, char* p) {
  return PutVarintField(p, 0x10, static_cast<uint64_t>(a.i));
}
char* WriteAlt(const Field_U& a, char* p) {
  return PutVarintField(p, 0x18, a.u);
}
char* WriteAlt(const Field_F& a, char* p) {
  return PutFixed64Field(p, 0x21, a.f);
}
char* WriteAlt(const Field_B& a, char* p) {
  return PutVarintField(p, 0x28, a.b ? 1 : 0);
}
// Returning `p` unchanged writes nothing at all, in step with the size of 0 for an absent buffer.
char* WriteAlt(const Field_D& a, char* p) {
  return a.d ? PutLenField(p, 0x32, *a.d) : p;
}
char* WriteAlt(const Field_S& a, char* p) { return PutLenField(p, 0x5A, a.s); }
char* WriteAlt(const Field_A& a, char* p) {
  if (!a.a) return p;
  // `WriteAny` returns the start of the content while `p` still marks its end, because the callee
  // works on its own copy of the pointer. The nested list writers below use the same pattern.
  return PutNested(WriteAny(*a.a, p), p, 0x3A);
}
// Numbers differ from those of the `Field` alternatives: an integer is field 1 here and field 2
// there, so the two sets of overloads cannot share tags.
char* WriteAlt(const BasicTypes_I& a, char* p) {
  return PutVarintField(p, 0x08, static_cast<uint64_t>(a.i));
}
char* WriteAlt(const BasicTypes_U& a, char* p) {
  return PutVarintField(p, 0x10, a.u);
}
char* WriteAlt(const BasicTypes_F& a, char* p) {
  return PutFixed64Field(p, 0x19, a.f);
}
char* WriteAlt(const BasicTypes_B& a, char* p) {
  return PutVarintField(p, 0x20, a.b ? 1 : 0);
}
char* WriteAlt(const BasicTypes_D& a, char* p) {
  return a.d ? PutLenField(p, 0x2A, *a.d) : p;
}
char* WriteAlt(const BasicTypes_S& a, char* p) {
  return PutLenField(p, 0x32, a.s);
}
char* WriteAlt(const std::monostate&, char* p) { return p; }

char* WriteDebug(const Debug& m, char* p) {
  return m.info.empty() ? p : PutLenField(p, 0x0A, m.info);
}
char* WriteAnyDemo(const AnyDemo& m, char* p) {
  return m.demo.empty() ? p : PutLenField(p, 0x0A, m.demo);
}
char* WriteBasicTypes(const BasicTypes& m, char* p) {
  return std::visit([p](const auto& a) { return WriteAlt(a, p); }, m.x);
}
char* WriteArray(const Array& m, char* p) {
  // Walking the list from its last element puts the first one lowest in the buffer, so the wire
  // keeps the list order. An element with no value becomes 0x0A 0x00.
  for (auto it = m.arr.rbegin(); it != m.arr.rend(); ++it) {
    p = PutNested(WriteBasicTypes(*it, p), p, 0x0A);
  }
  return p;
}
char* WriteMap(const Map& m, char* p) {
  for (auto it = m.map.rbegin(); it != m.map.rend(); ++it) {
    // Remembers where the entry ends, as `p` moves twice before the entry's length can be
    // computed.
    char* entry_end = p;
    // A key without a value gets no value field, which `DecodeMapEntry` turns back into nullopt. A
    // value that is present but holds nothing is written as 0x12 0x00 and stays distinct from it.
    if (it->second) p = PutNested(WriteBasicTypes(*it->second, p), p, 0x12);
    p = PutLenField(p, 0x0A, it->first);
    p = PutNested(p, entry_end, 0x0A);
  }
  return p;
}
// Wire order: Key, IsTag, Type, Unit, the value, Description.
char* WriteField(const Field& m, char* p) {
  // Statements run from the last wire field to the first; reordering them changes the byte layout
  // though not the size. Key "k" with `is_tag` set and a `Field_I` of 5 gives 0A 01 6B 40 01 10
  // 05.
  if (!m.description.empty()) p = PutLenField(p, 0x62, m.description);
  p = std::visit([p](const auto& a) { return WriteAlt(a, p); }, m.val);
  if (!m.unit.empty()) p = PutLenField(p, 0x52, m.unit);
  if (m.type != MetricType::UNSPECIFIED) {
    p = PutVarintField(p, 0x48,
                       static_cast<uint64_t>(
                           static_cast<int64_t>(static_cast<int32_t>(m.type))));
  }
  // Written only when true, so the size function can count a fixed two bytes.
  if (m.is_tag) p = PutVarintField(p, 0x40, 1);
  if (!m.key.empty()) p = PutLenField(p, 0x0A, m.key);
  return p;
}
char* WriteWarn(const Warn& m, char* p) {
  if (!m.msg.empty()) p = PutLenField(p, 0x12, m.msg);
  if (!m.type.empty()) p = PutLenField(p, 0x0A, m.type);
  return p;
}
char* WritePBPoint(const PBPoint& m, char* p) {
  // The lists and fields are visited from field 5 down to field 1, which yields ascending field
  // numbers on the wire, each list in its own order.
  for (auto it = m.debugs.rbegin(); it != m.debugs.rend(); ++it) {
    p = PutNested(WriteDebug(*it, p), p, 0x2A);
  }
  for (auto it = m.warns.rbegin(); it != m.warns.rend(); ++it) {
    p = PutNested(WriteWarn(*it, p), p, 0x22);
  }
  if (m.time != 0) p = PutVarintField(p, 0x18, static_cast<uint64_t>(m.time));
  for (auto it = m.fields.rbegin(); it != m.fields.rend(); ++it) {
    p = PutNested(WriteField(*it, p), p, 0x12);
  }
  if (!m.name.empty()) p = PutLenField(p, 0x0A, m.name);
  return p;
}
char* WritePBPoints(const PBPoints& m, char* p) {
  for (auto it = m.arr.rbegin(); it != m.arr.rend(); ++it) {
    p = PutNested(WritePBPoint(*it, p), p, 0x0A);
  }
  return p;
}

// The three public write entry points, shared by every message and
// alternative. `size` and `write` are the type's own functions.
template <class T, class SizeFn, class WriteFn>
Result<std::string> MarshalWith(const T& m, SizeFn size, WriteFn write) {
  const size_t n = size(m);
  // The string has its full length before writing starts, because the writer fills it from the end
  // and never grows it.
  std::string out(n, '\0');
  [[maybe_unused]] char* start = write(m, out.data() + n);
  // Holds only if the size and write functions agree to the byte. It is checked in builds with
  // assertions enabled.
  assert(start == out.data());
  return out;
}

template <class T, class SizeFn, class WriteFn>
Result<size_t> MarshalToWith(const T& m, char* buf, size_t len, SizeFn size,
                             WriteFn write) {
  const size_t n = size(m);
  // Tested before the first write, since the writers themselves do no bounds checks.
  if (len < n) return ErrShortBuffer;
  [[maybe_unused]] char* start = write(m, buf + n);
  assert(start == buf);
  // The encoding fills `buf[0, n)`; bytes from `n` to `len` are not touched.
  return n;
}

template <class T, class SizeFn, class WriteFn>
Result<size_t> MarshalToSizedBufferWith(const T& m, char* buf, size_t len,
                                        SizeFn size, WriteFn write) {
  const size_t n = size(m);
  // The length needed is the exact size here too; the difference from `MarshalToWith` is only
  // where the bytes land. With `len` 10 and a size of 7 they occupy positions 3 to 9.
  if (len < n) return ErrShortBuffer;
  [[maybe_unused]] char* start = write(m, buf + len);
  assert(start == buf + len - n);
  return n;
}

// ---------------------------------------------------------------------------
// Decoding. Internal decoders return false and set *err on failure, so the
// error value is built only when something is wrong.

using Ptr = const uint8_t*;

// Gathers seven bits per byte, lowest group first: 0xAC 0x02 gives 44 + (2 << 7) = 300. On failure
// `*out` is left alone, but `p` may already have moved.
bool ReadVarintSlow(Ptr& p, Ptr end, uint64_t* out, Error* err) {
  uint64_t v = 0;
  for (unsigned shift = 0;; shift += 7) {
    // Ten bytes use the shifts 0 to 63, so an eleventh byte is refused. This test precedes the end
    // test: ten continuation bytes at the very end of the input report overflow, not truncation.
    if (shift >= 64) {
      *err = ErrIntOverflow;
      return false;
    }
    if (p >= end) {
      *err = base::ErrUnexpectedEOF;
      return false;
    }
    const uint8_t b = *p++;
    v |= static_cast<uint64_t>(b & 0x7F) << shift;
    if (b < 0x80) break;
  }
  *out = v;
  return true;
}

inline bool ReadVarint(Ptr& p, Ptr end, uint64_t* out, Error* err) {
  // Handles one-byte values inline; empty input and longer varints both go to the slow path, which
  // also sets the error.
  if (p < end && *p < 0x80) {
    *out = *p++;
    return true;
  }
  return ReadVarintSlow(p, end, out, err);
}

// Reads a length prefix at p and checks the range it announces. `begin` is
// the start of the enclosing message's bytes: an end position that does not
// fit a signed 64-bit offset from it is a negative length.
inline bool ReadLength(Ptr& p, Ptr begin, Ptr end, Ptr* post, Error* err) {
  uint64_t n;
  if (!ReadVarint(p, end, &n, err)) return false;
  // The offset is taken after the prefix has been read, so it is where the payload begins.
  const uint64_t pos = static_cast<uint64_t>(p - begin);
  // Subtracting from the maximum avoids an addition that could wrap. A length of 2^63 therefore
  // fails as a negative length, while 100 with 10 bytes left passes this test and fails the next
  // one.
  if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) - pos) {
    *err = ErrInvalidLength;
    return false;
  }
  // Compares lengths as numbers before `p + n` is formed, because a pointer past the end of the
  // buffer must not even be computed.
  if (n > static_cast<uint64_t>(end - p)) {
    *err = base::ErrUnexpectedEOF;
    return false;
  }
  *post = p + n;
  return true;
}

// Skips the field whose key starts at `start` within [start, limit),
// groups included. Offsets use wrapping 64-bit arithmetic read as signed,
// so an advance past every offset shows as a negative length.
bool SkipField(Ptr start, Ptr limit, uint64_t* skipped, Error* err) {
  // Signed, so it can be compared with the offset `i` read as signed.
  const int64_t l = limit - start;
  uint64_t i = 0;
  int depth = 0;
  // Repeats the varint loop over an offset instead of a pointer, as `i` may have been moved beyond
  // `limit` by an earlier fixed-size or length skip. The test against `l` stops the read in that
  // case.
  auto read_varint = [&](uint64_t* out) {
    uint64_t v = 0;
    for (unsigned shift = 0;; shift += 7) {
      if (shift >= 64) {
        *err = ErrIntOverflow;
        return false;
      }
      if (static_cast<int64_t>(i) >= l) {
        *err = base::ErrUnexpectedEOF;
        return false;
      }
      const uint8_t b = start[i++];
      v |= static_cast<uint64_t>(b & 0x7F) << shift;
      if (b < 0x80) break;
    }
    *out = v;
    return true;
  };
  // Outside groups this body runs once. Inside a group it goes on until the end marker brings
  // `depth` back to 0: 0B 08 05 0C opens a group, skips one varint field and closes it, giving 4
  // bytes.
  while (static_cast<int64_t>(i) < l) {
    uint64_t key;
    if (!read_varint(&key)) return false;
    const int wire = static_cast<int>(key & 7);
    switch (wire) {
      case kWireVarint: {
        uint64_t ignored;
        if (!read_varint(&ignored)) return false;
        break;
      }
      case kWireFixed64:
        // The advance is not checked against `l` here. Within a group the loop test notices it,
        // and for a single field `SkipUnknown` compares the final position with the limit.
        i += 8;
        break;
      case kWireBytes: {
        uint64_t length;
        if (!read_varint(&length)) return false;
        if (static_cast<int64_t>(length) < 0) {
          *err = ErrInvalidLength;
          return false;
        }
        i += length;
        break;
      }
      case kWireStartGroup:
        ++depth;
        break;
      case kWireEndGroup:
        // An end marker with no open group cannot belong to this field. `DecodeMessage` and
        // `DecodeAny` refuse such a key themselves, but a map entry reaches this test.
        if (depth == 0) {
          *err = ErrUnexpectedEndOfGroup;
          return false;
        }
        --depth;
        break;
      case kWireFixed32:
        i += 4;
        break;
      default:
        *err = Error::New(fmt::format("proto: illegal wireType {}", wire));
        return false;
    }
    // A length just below 2^63 passes the sign test above, yet adding it can cross the signed
    // range: offset 10 plus 2^63 - 1 reads as negative.
    if (static_cast<int64_t>(i) < 0) {
      *err = ErrInvalidLength;
      return false;
    }
    // The field is complete once no group is open, so the key, its value and any nested fields are
    // all included in the count.
    if (depth == 0) {
      *skipped = i;
      return true;
    }
  }
  *err = base::ErrUnexpectedEOF;
  return false;
}

// Skips an unknown field starting at `start`; the result must end within
// [begin, limit).
inline bool SkipUnknown(Ptr begin, Ptr start, Ptr limit, Ptr* p, Error* err) {
  uint64_t skipped;
  if (!SkipField(start, limit, &skipped, err)) return false;
  // `skipped` counts from the key, hence the addition of the key's own offset. A fixed 64-bit
  // field at offset 10 ends at 10 + 9 = 19.
  const uint64_t pos = static_cast<uint64_t>(start - begin) + skipped;
  if (static_cast<int64_t>(pos) < 0) {
    *err = ErrInvalidLength;
    return false;
  }
  // This is the bound that `SkipField` leaves open: an end at 19 with a limit of 15 is truncated
  // input. Only after it may the pointer be formed.
  if (pos > static_cast<uint64_t>(limit - begin)) {
    *err = base::ErrUnexpectedEOF;
    return false;
  }
  *p = begin + pos;
  return true;
}

// Always returns false, so `DecodeAny` can return the call itself; the field callbacks discard the
// result with a comma and return -1.
bool WrongWireType(int wire, std::string_view member, Error* err) {
  *err = Error::New(
      fmt::format("proto: wrong wireType = {} for field {}", wire, member));
  return false;
}

// The field loop shared by every message. `field(num, wire, p)` decodes a
// declared field and returns 1, returns 0 for an undeclared one (skipped and
// dropped here), or -1 after setting *err.
template <class FieldFn>
bool DecodeMessage(Ptr begin, Ptr end, std::string_view name, Error* err,
                   FieldFn&& field) {
  Ptr p = begin;
  while (p < end) {
    const Ptr start = p;
    uint64_t key;
    if (!ReadVarint(p, end, &key, err)) return false;
    const int wire = static_cast<int>(key & 7);
    // Tested before the field number, so an end marker gets this error whatever number it carries.
    // Groups that belong to an unknown field are consumed whole by `SkipUnknown` and do not show
    // up here.
    if (wire == kWireEndGroup) {
      *err = Error::New(
          fmt::format("proto: {}: wiretype end group for non-group", name));
      return false;
    }
    // Keeps the low 32 bits of the number and reads them as signed, so both zero and numbers with
    // the top bit set fall to the test below. Key 0x08 gives number 1 with wire type 0.
    const int32_t num = static_cast<int32_t>(static_cast<uint32_t>(key >> 3));
    if (num <= 0) {
      *err = Error::New(fmt::format("proto: {}: illegal tag {} (wire type {})",
                                    name, num, wire));
      return false;
    }
    // The callback takes `p` by reference and must leave it just past the value when it returns 1;
    // otherwise the loop would read payload bytes as the next key.
    const int r = field(num, wire, p);
    if (r < 0) return false;
    // Starts again from the key at `start`, so for an undeclared field it does not matter where
    // `p` stands.
    if (r == 0 && !SkipUnknown(begin, start, end, &p, err)) return false;
  }
  return true;
}

inline bool ReadString(Ptr& p, Ptr begin, Ptr end, std::string* out,
                       Error* err) {
  Ptr post;
  if (!ReadLength(p, begin, end, &post, err)) return false;
  // Assignment replaces earlier content: when a singular field occurs twice, the later one wins.
  out->assign(reinterpret_cast<const char*>(p), post - p);
  p = post;
  return true;
}

inline bool ReadString(Ptr& p, Ptr begin, Ptr end, base::BoxedString* out,
                       Error* err) {
  Ptr post;
  if (!ReadLength(p, begin, end, &post, err)) return false;
  out->assign(std::string_view(reinterpret_cast<const char*>(p), post - p));
  p = post;
  return true;
}

inline bool ReadFixed64(Ptr& p, Ptr end, double* out, Error* err) {
  // The bytes are indexed directly below, so all eight must be present first.
  if (end - p < 8) {
    *err = base::ErrUnexpectedEOF;
    return false;
  }
  uint64_t bits = 0;
  // Rebuilds the number low byte first, the inverse of `PutFixed64Field`; the widening cast is
  // needed because a byte cannot be shifted by up to 56 bits on its own.
  for (int i = 0; i < 8; ++i) bits |= static_cast<uint64_t>(p[i]) << (8 * i);
  p += 8;
  *out = std::bit_cast<double>(bits);
  return true;
}

// Makes T the set alternative of `v` and returns it; an alternative T that
// is already set is returned as it is, so its buffer is reused.
template <class T, class V>
T& SetAlt(V& v) {
  // Callers overwrite the whole content, so returning the old alternative unchanged leaks no
  // earlier value into the result.
  if (T* t = std::get_if<T>(&v)) return *t;
  return v.template emplace<T>();
}

// The standard Any keeps its unknown fields, as they came, so it has a
// field loop of its own.
bool DecodeAny(Ptr begin, Ptr end, Any* m, Error* err) {
  Ptr p = begin;
  while (p < end) {
    const Ptr start = p;
    uint64_t key;
    if (!ReadVarint(p, end, &key, err)) return false;
    const int wire = static_cast<int>(key & 7);
    if (wire == kWireEndGroup) {
      *err = Error::New("proto: Any: wiretype end group for non-group");
      return false;
    }
    const int32_t num = static_cast<int32_t>(static_cast<uint32_t>(key >> 3));
    if (num <= 0) {
      *err = Error::New(
          fmt::format("proto: Any: illegal tag {} (wire type {})", num, wire));
      return false;
    }
    // Both declared fields are length-delimited and share one path. The `continue` keeps them from
    // reaching the code below that stores unknown fields.
    if (num == 1 || num == 2) {
      if (wire != kWireBytes) {
        return WrongWireType(wire, num == 1 ? "TypeUrl" : "Value", err);
      }
      if (!ReadString(p, begin, end, num == 1 ? &m->type_url : &m->value,
                      err)) {
        return false;
      }
      continue;
    }
    if (!SkipUnknown(begin, start, end, &p, err)) return false;
    // Copies from the key to the end of the value, so the stored bytes are complete records that
    // `WriteAny` can emit unchanged. Several unknown fields follow one another in input order.
    m->unknown.append(reinterpret_cast<const char*>(start), p - start);
  }
  return true;
}

bool DecodeDebug(Ptr begin, Ptr end, Debug* m, Error* err) {
  return DecodeMessage(
      begin, end, "Debug", err, [&](int32_t num, int wire, Ptr& p) -> int {
        if (num != 1) return 0;
        if (wire != kWireBytes) {
          // The comma drops the false result and hands -1 to `DecodeMessage`, which stops with the
          // error already set.
          return WrongWireType(wire, "Info", err), -1;
        }
        return ReadString(p, begin, end, &m->info, err) ? 1 : -1;
      });
}

bool DecodeAnyDemo(Ptr begin, Ptr end, AnyDemo* m, Error* err) {
  return DecodeMessage(
      begin, end, "AnyDemo", err, [&](int32_t num, int wire, Ptr& p) -> int {
        if (num != 1) return 0;
        if (wire != kWireBytes) {
          return WrongWireType(wire, "Demo", err), -1;
        }
        return ReadString(p, begin, end, &m->demo, err) ? 1 : -1;
      });
}

bool DecodeBasicTypes(Ptr begin, Ptr end, BasicTypes* m, Error* err) {
  return DecodeMessage(
      begin, end, "BasicTypes", err, [&](int32_t num, int wire, Ptr& p) -> int {
        // Shared by the varint cases; each one reads it only after `ReadVarint` has filled it.
        uint64_t v;
        switch (num) {
          case 1:
            if (wire != kWireVarint) return WrongWireType(wire, "I", err), -1;
            if (!ReadVarint(p, end, &v, err)) return -1;
            // Setting an alternative replaces whichever one was there, so of several oneof fields
            // in the input the last one remains. The cast restores negative numbers from their
            // 64-bit pattern.
            m->x.emplace<BasicTypes_I>(BasicTypes_I{static_cast<int64_t>(v)});
            return 1;
          case 2:
            if (wire != kWireVarint) return WrongWireType(wire, "U", err), -1;
            if (!ReadVarint(p, end, &v, err)) return -1;
            m->x.emplace<BasicTypes_U>(BasicTypes_U{v});
            return 1;
          case 3: {
            if (wire != kWireFixed64) return WrongWireType(wire, "F", err), -1;
            double d;
            if (!ReadFixed64(p, end, &d, err)) return -1;
            m->x.emplace<BasicTypes_F>(BasicTypes_F{d});
            return 1;
          }
          case 4:
            if (wire != kWireVarint) return WrongWireType(wire, "B", err), -1;
            if (!ReadVarint(p, end, &v, err)) return -1;
            // Any nonzero varint counts as true and is written back as 1.
            m->x.emplace<BasicTypes_B>(BasicTypes_B{v != 0});
            return 1;
          case 5: {
            if (wire != kWireBytes) return WrongWireType(wire, "D", err), -1;
            Ptr post;
            if (!ReadLength(p, begin, end, &post, err)) return -1;
            // Runs after the length check, so a truncated field leaves the earlier alternative in
            // place. A zero length creates an empty but present buffer.
            m->x.emplace<BasicTypes_D>().d.emplace(
                reinterpret_cast<const char*>(p), post - p);
            p = post;
            return 1;
          }
          case 6:
            if (wire != kWireBytes) return WrongWireType(wire, "S", err), -1;
            return ReadString(p, begin, end, &SetAlt<BasicTypes_S>(m->x).s, err)
                       ? 1
                       : -1;
          default:
            return 0;
        }
      });
}

bool DecodeArray(Ptr begin, Ptr end, Array* m, Error* err) {
  return DecodeMessage(begin, end, "Array", err,
                       [&](int32_t num, int wire, Ptr& p) -> int {
                         if (num != 1) return 0;
                         if (wire != kWireBytes) {
                           return WrongWireType(wire, "Arr", err), -1;
                         }
                         Ptr post;
                         if (!ReadLength(p, begin, end, &post, err)) return -1;
                         // The element is added first and decoded in place. Should that fail, it
                         // stays in the list, partly filled. Its own bytes form a new range, so
                         // offsets inside it count from `p`.
                         m->arr.emplace_back();
                         if (!DecodeBasicTypes(p, post, &m->arr.back(), err)) {
                           return -1;
                         }
                         p = post;
                         return 1;
                       });
}

// One entry of a map: every read is bounded by the entry's end.
bool DecodeMapEntry(Ptr begin, Ptr entry, Ptr post, Map* m, Error* err) {
  // Start values for an entry that lacks a part: no key field means the empty key, no value field
  // means nullopt.
  std::string key;
  std::optional<BasicTypes> value;
  Ptr p = entry;
  while (p < post) {
    const Ptr start = p;
    uint64_t k;
    if (!ReadVarint(p, post, &k, err)) return false;
    const int32_t num = static_cast<int32_t>(static_cast<uint32_t>(k >> 3));
    if (num == 1) {
      if (!ReadString(p, begin, post, &key, err)) return false;
    } else if (num == 2) {
      Ptr vpost;
      if (!ReadLength(p, begin, post, &vpost, err)) return false;
      // Resets the value first, so a second value field in the same entry replaces the first
      // instead of merging with it.
      value.emplace();
      if (!DecodeBasicTypes(p, vpost, &*value, err)) return false;
      p = vpost;
    } else {
      if (!SkipUnknown(begin, start, post, &p, err)) return false;
    }
  }
  // A key that is already in the map, from earlier input or before the call, takes the new value,
  // even when that is nullopt. It runs only after the whole entry was read, so a broken entry adds
  // nothing.
  m->map.insert_or_assign(std::move(key), std::move(value));
  return true;
}

bool DecodeMap(Ptr begin, Ptr end, Map* m, Error* err) {
  return DecodeMessage(begin, end, "Map", err,
                       [&](int32_t num, int wire, Ptr& p) -> int {
                         if (num != 1) return 0;
                         if (wire != kWireBytes) {
                           return WrongWireType(wire, "Map", err), -1;
                         }
                         Ptr post;
                         if (!ReadLength(p, begin, end, &post, err)) return -1;
                         // Passes the enclosing `begin` along with the entry's own bounds, so that
                         // length checks inside the entry still measure offsets from the start of
                         // the map message.
                         if (!DecodeMapEntry(begin, p, post, m, err)) return -1;
                         p = post;
                         return 1;
                       });
}

bool DecodeField(Ptr begin, Ptr end, Field* m, Error* err) {
  return DecodeMessage(
      begin, end, "Field", err, [&](int32_t num, int wire, Ptr& p) -> int {
        uint64_t v;
        switch (num) {
          case 1:
            if (wire != kWireBytes) return WrongWireType(wire, "Key", err), -1;
            // Field order in the input is free: every case stands alone, so the value after `Unit`
            // that `WriteField` produces needs no special treatment.
            return ReadString(p, begin, end, &m->key, err) ? 1 : -1;
          case 2:
            if (wire != kWireVarint) return WrongWireType(wire, "I", err), -1;
            if (!ReadVarint(p, end, &v, err)) return -1;
            m->val.emplace<Field_I>(Field_I{static_cast<int64_t>(v)});
            return 1;
          case 3:
            if (wire != kWireVarint) return WrongWireType(wire, "U", err), -1;
            if (!ReadVarint(p, end, &v, err)) return -1;
            m->val.emplace<Field_U>(Field_U{v});
            return 1;
          case 4: {
            if (wire != kWireFixed64) return WrongWireType(wire, "F", err), -1;
            double d;
            if (!ReadFixed64(p, end, &d, err)) return -1;
            m->val.emplace<Field_F>(Field_F{d});
            return 1;
          }
          case 5:
            if (wire != kWireVarint) return WrongWireType(wire, "B", err), -1;
            if (!ReadVarint(p, end, &v, err)) return -1;
            m->val.emplace<Field_B>(Field_B{v != 0});
            return 1;
          case 6: {
            if (wire != kWireBytes) return WrongWireType(wire, "D", err), -1;
            Ptr post;
            if (!ReadLength(p, begin, end, &post, err)) return -1;
            m->val.emplace<Field_D>().d.emplace(
                reinterpret_cast<const char*>(p), post - p);
            p = post;
            return 1;
          }
          case 7: {
            if (wire != kWireBytes) return WrongWireType(wire, "A", err), -1;
            Ptr post;
            if (!ReadLength(p, begin, end, &post, err)) return -1;
            // Decoded into a fresh object and moved in on success. A second field 7 therefore
            // replaces the first Any completely, unknown fields included, and a broken one leaves
            // `val` as it was.
            Any any;
            if (!DecodeAny(p, post, &any, err)) return -1;
            m->val.emplace<Field_A>(Field_A{std::move(any)});
            p = post;
            return 1;
          }
          case 8:
            if (wire != kWireVarint) {
              return WrongWireType(wire, "IsTag", err), -1;
            }
            if (!ReadVarint(p, end, &v, err)) return -1;
            m->is_tag = v != 0;
            return 1;
          case 9:
            if (wire != kWireVarint)
              return WrongWireType(wire, "Type", err), -1;
            if (!ReadVarint(p, end, &v, err)) return -1;
            // Keeps the low 32 bits, so the ten-byte form of -1 comes back as -1. Numbers without
            // an enumerator are stored as they are and written out again.
            m->type = static_cast<MetricType>(
                static_cast<int32_t>(static_cast<uint32_t>(v)));
            return 1;
          case 10:
            if (wire != kWireBytes) return WrongWireType(wire, "Unit", err), -1;
            return ReadString(p, begin, end, &m->unit, err) ? 1 : -1;
          case 11:
            if (wire != kWireBytes) return WrongWireType(wire, "S", err), -1;
            // `SetAlt` runs before the length is read, so the string alternative is already
            // selected if the read fails.
            return ReadString(p, begin, end, &SetAlt<Field_S>(m->val).s, err)
                       ? 1
                       : -1;
          case 12:
            if (wire != kWireBytes) {
              return WrongWireType(wire, "Description", err), -1;
            }
            return ReadString(p, begin, end, &m->description, err) ? 1 : -1;
          default:
            return 0;
        }
      });
}

bool DecodeWarn(Ptr begin, Ptr end, Warn* m, Error* err) {
  return DecodeMessage(
      begin, end, "Warn", err, [&](int32_t num, int wire, Ptr& p) -> int {
        switch (num) {
          case 1:
            if (wire != kWireBytes) return WrongWireType(wire, "Type", err), -1;
            return ReadString(p, begin, end, &m->type, err) ? 1 : -1;
          case 2:
            if (wire != kWireBytes) return WrongWireType(wire, "Msg", err), -1;
            return ReadString(p, begin, end, &m->msg, err) ? 1 : -1;
          default:
            return 0;
        }
      });
}

// Appends a new element to `list` and decodes it from the length-delimited
// value at p.
template <class T, class DecodeFn>
int DecodeElement(Ptr& p, Ptr begin, Ptr end, std::vector<T>* list,
                  DecodeFn decode, Error* err) {
  // `begin` and `end` delimit the parent, `p` and `post` the element; the decoder gets only the
  // latter pair and cannot read into the next record.
  Ptr post;
  if (!ReadLength(p, begin, end, &post, err)) return -1;
  list->emplace_back();
  if (!decode(p, post, &list->back(), err)) return -1;
  p = post;
  return 1;
}

// Counts the top-level records with key byte `tag` in [p, end) by reading
// record headers only, so that a list can be allocated once instead of
// growing (and moving its large elements) record by record. Stops quietly
// at anything odd; the decoder proper reports it.
size_t CountRecords(Ptr p, Ptr end, uint8_t tag) {
  size_t count = 0;
  // Required by `ReadVarint` but not passed on: an incomplete count only makes the reservation
  // smaller, and the list can still grow afterwards.
  Error ignored;
  while (p < end) {
    uint64_t key;
    if (!ReadVarint(p, end, &key, &ignored)) break;
    uint64_t v;
    switch (key & 7) {
      case kWireVarint:
        if (!ReadVarint(p, end, &v, &ignored)) return count;
        break;
      case kWireFixed64:
        if (end - p < 8) return count;
        p += 8;
        break;
      case kWireBytes:
        if (!ReadVarint(p, end, &v, &ignored) ||
            v > static_cast<uint64_t>(end - p)) {
          return count;
        }
        p += v;
        // Compares the whole key, number and wire type together, so a record with the right number
        // but another wire type is not counted. For a point, 0x12 is field 2 with a length.
        if (key == tag) ++count;
        break;
      case kWireFixed32:
        if (end - p < 4) return count;
        p += 4;
        break;
      // Group markers and the undefined wire types end the count here; records after them are
      // simply not reserved for.
      default:
        return count;
    }
  }
  return count;
}

template <class T>
void ReserveRecords(Ptr begin, Ptr end, uint8_t tag, std::vector<T>* list) {
  // Applies to the first fill only. When merging into a list that already has elements, the
  // vector's own growth takes over, as reserving exact sums on each call could cause a
  // reallocation every time.
  if (list->empty()) list->reserve(CountRecords(begin, end, tag));
}

bool DecodePBPoint(Ptr begin, Ptr end, PBPoint* m, Error* err) {
  // Only `fields` is reserved for; warnings and debug records grow as they arrive. The scan reads
  // each record's header and jumps over its content, so nested data is not parsed twice.
  ReserveRecords(begin, end, 0x12, &m->fields);
  return DecodeMessage(
      begin, end, "PBPoint", err, [&](int32_t num, int wire, Ptr& p) -> int {
        switch (num) {
          case 1:
            if (wire != kWireBytes) return WrongWireType(wire, "Name", err), -1;
            return ReadString(p, begin, end, &m->name, err) ? 1 : -1;
          case 2:
            if (wire != kWireBytes) {
              return WrongWireType(wire, "Fields", err), -1;
            }
            return DecodeElement(p, begin, end, &m->fields, DecodeField, err);
          case 3: {
            if (wire != kWireVarint)
              return WrongWireType(wire, "Time", err), -1;
            uint64_t v;
            if (!ReadVarint(p, end, &v, err)) return -1;
            // The full 64-bit pattern is kept, which brings back negative times exactly.
            m->time = static_cast<int64_t>(v);
            return 1;
          }
          case 4:
            if (wire != kWireBytes)
              return WrongWireType(wire, "Warns", err), -1;
            return DecodeElement(p, begin, end, &m->warns, DecodeWarn, err);
          case 5:
            if (wire != kWireBytes) {
              return WrongWireType(wire, "Debugs", err), -1;
            }
            return DecodeElement(p, begin, end, &m->debugs, DecodeDebug, err);
          default:
            return 0;
        }
      });
}

bool DecodePBPoints(Ptr begin, Ptr end, PBPoints* m, Error* err) {
  // Counts the points of the payload before the first is decoded, so points already decoded are
  // not moved while later ones are added, unless the count stopped early.
  ReserveRecords(begin, end, 0x0A, &m->arr);
  return DecodeMessage(
      begin, end, "PBPoints", err, [&](int32_t num, int wire, Ptr& p) -> int {
        if (num != 1) return 0;
        if (wire != kWireBytes) return WrongWireType(wire, "Arr", err), -1;
        return DecodeElement(p, begin, end, &m->arr, DecodePBPoint, err);
      });
}

template <class T, class DecodeFn>
Error UnmarshalWith(std::string_view data, T* m, DecodeFn decode) {
  const Ptr begin = reinterpret_cast<Ptr>(data.data());
  // An untouched `Error` means success. The decoder's bool result can be ignored because every
  // failing path sets `err` before it returns false.
  Error err;
  // Decodes straight into `*m` with no rollback: after an error the message keeps what was read up
  // to that point. Empty input changes nothing and succeeds.
  decode(begin, begin + data.size(), m, &err);
  return err;
}

}  // namespace

Error Any::Unmarshal(std::string_view data) {
  return UnmarshalWith(data, this, DecodeAny);
}
size_t Any::Size() const { return AnySize(*this); }
Result<std::string> Any::Marshal() const {
  return MarshalWith(*this, AnySize, WriteAny);
}
Result<size_t> Any::MarshalTo(char* buf, size_t len) const {
  return MarshalToWith(*this, buf, len, AnySize, WriteAny);
}
Result<size_t> Any::MarshalToSizedBuffer(char* buf, size_t len) const {
  return MarshalToSizedBufferWith(*this, buf, len, AnySize, WriteAny);
}

void PBPoint::MarshalKnownSize(char* buf, size_t size) const {
  // Nothing checks `size` before writing. Too small a value would put bytes in front of `buf`, and
  // the assert that notices a mismatch runs after the write and only where assertions are enabled.
  [[maybe_unused]] char* start = WritePBPoint(*this, buf + size);
  assert(start == buf);
}

// Wraps the calls in lambdas because `AltSize` and `WriteAlt` are overload sets, and a template
// parameter cannot be deduced from an overloaded name. The messages have distinct function names
// such as `FieldSize` and `WriteField`, so their macro below can build and pass those directly.
#define QV_PB_ALT_CODEC_(T)                                             \
  size_t T::Size() const { return AltSize(*this); }                     \
  Result<size_t> T::MarshalTo(char* buf, size_t len) const {            \
    return MarshalToWith(                                               \
        *this, buf, len, [](const T& a) { return AltSize(a); },         \
        [](const T& a, char* p) { return WriteAlt(a, p); });            \
  }                                                                     \
  Result<size_t> T::MarshalToSizedBuffer(char* buf, size_t len) const { \
    return MarshalToSizedBufferWith(                                    \
        *this, buf, len, [](const T& a) { return AltSize(a); },         \
        [](const T& a, char* p) { return WriteAlt(a, p); });            \
  }

// One line is needed for each alternative declared in the header; a missing one shows up as an
// undefined symbol at link time once its methods are used.
QV_PB_ALT_CODEC_(Field_I)
QV_PB_ALT_CODEC_(Field_U)
QV_PB_ALT_CODEC_(Field_F)
QV_PB_ALT_CODEC_(Field_B)
QV_PB_ALT_CODEC_(Field_D)
QV_PB_ALT_CODEC_(Field_S)
QV_PB_ALT_CODEC_(Field_A)
QV_PB_ALT_CODEC_(BasicTypes_I)
QV_PB_ALT_CODEC_(BasicTypes_U)
QV_PB_ALT_CODEC_(BasicTypes_F)
QV_PB_ALT_CODEC_(BasicTypes_B)
QV_PB_ALT_CODEC_(BasicTypes_D)
QV_PB_ALT_CODEC_(BasicTypes_S)

#undef QV_PB_ALT_CODEC_

#define QV_PB_MESSAGE_CODEC_(T)                                          \
  Error T::Unmarshal(std::string_view data) {                            \
    return UnmarshalWith(data, this, Decode##T);                         \
  }                                                                      \
  size_t T::Size() const { return T##Size(*this); }                      \
  Result<std::string> T::Marshal() const {                               \
    return MarshalWith(*this, T##Size, Write##T);                        \
  }                                                                      \
  Result<size_t> T::MarshalTo(char* buf, size_t len) const {             \
    return MarshalToWith(*this, buf, len, T##Size, Write##T);            \
  }                                                                      \
  Result<size_t> T::MarshalToSizedBuffer(char* buf, size_t len) const {  \
    return MarshalToSizedBufferWith(*this, buf, len, T##Size, Write##T); \
  }

QV_PB_MESSAGE_CODEC_(Debug)
QV_PB_MESSAGE_CODEC_(AnyDemo)
QV_PB_MESSAGE_CODEC_(BasicTypes)
QV_PB_MESSAGE_CODEC_(Array)
QV_PB_MESSAGE_CODEC_(Map)
QV_PB_MESSAGE_CODEC_(Field)
QV_PB_MESSAGE_CODEC_(Warn)
QV_PB_MESSAGE_CODEC_(PBPoint)
QV_PB_MESSAGE_CODEC_(PBPoints)

#undef QV_PB_MESSAGE_CODEC_

}  // namespace quorvane::point
