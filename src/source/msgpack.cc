/*
 * Decodes MessagePack values from a byte stream into a MsgValue tree and writes such a tree as
 * JSON. Value reads one code byte, recurses for arrays and maps, and takes lengths, numbers and
 * payloads through Uint, Bytes and Ext. These share one buffer and refill it in Need, the only
 * place that reads the stream. Unread bytes lie between start_ and end_, and left_ is how many
 * more may be read, so left_ plus the buffered bytes is what remains of the budget.
 */
#include "src/source/msgpack.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "src/base/json_writer.h"

namespace quorvane::source {

using base::Error;

// Eight bytes, big-endian: seconds in the first four, nanoseconds in the last four. With sec = 258
// the shifts 24, 16, 8 and 0 give the bytes 0, 0, 1, 2.
std::string EventTime::Marshal() const {
  std::string out(8, '\0');
  for (int i = 0; i < 4; ++i) {
    out[i] = static_cast<char>(sec >> (24 - 8 * i));
    out[4 + i] = static_cast<char>(nsec >> (24 - 8 * i));
  }
  return out;
}

base::Result<EventTime> EventTime::Unmarshal(std::string_view data) {
  if (data.size() != 8) return Error(ErrEventTimeLength);
  EventTime t;
  for (int i = 0; i < 4; ++i) {
    t.sec = (t.sec << 8) | static_cast<uint8_t>(data[i]);
    t.nsec = (t.nsec << 8) | static_cast<uint8_t>(data[4 + i]);
  }
  return t;
}

const MsgList* MsgValue::list() const {
  const auto* p = std::get_if<std::shared_ptr<MsgList>>(&v);
  return p != nullptr ? p->get() : nullptr;
}
const MsgStrMap* MsgValue::str_map() const {
  const auto* p = std::get_if<std::shared_ptr<MsgStrMap>>(&v);
  return p != nullptr ? p->get() : nullptr;
}
const std::string* MsgValue::str() const { return std::get_if<std::string>(&v); }
const MsgBinary* MsgValue::bin() const { return std::get_if<MsgBinary>(&v); }

// Makes n unread bytes contiguous at start_ without consuming them. A count beyond the budget
// fails before anything is read.
Error MsgReader::Need(size_t n) {
  if (n > left_ + (end_ - start_)) {
    // What is buffered was already counted against the budget.
    return Error(ErrMsgBudget);
  }
  while (end_ - start_ < n) {
    if (start_ > 0) {
      // The unread bytes move to the front to make room at the end; the ranges may overlap, hence
      // memmove.
      std::memmove(buf_, buf_ + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    const size_t room = std::min(sizeof buf_ - end_, left_);
    if (room == 0) return Error(ErrMsgBudget);
    // Reads as much as fits, often past the current value; the surplus stays buffered for the next
    // one.
    base::Result<size_t> got = r_.Read(buf_ + end_, room);
    if (!got.ok()) return got.error();
    if (*got == 0) return Error(base::ErrUnexpectedEOF);
    end_ += *got;
    left_ -= *got;
  }
  return Error();
}

base::Result<uint8_t> MsgReader::Byte() {
  QV_RETURN_IF_ERROR(Need(1));
  return static_cast<uint8_t>(buf_[start_++]);
}

// Big-endian, n at most 8. start_ moves only once all bytes are present.
base::Result<uint64_t> MsgReader::Uint(size_t n) {
  QV_RETURN_IF_ERROR(Need(n));
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<uint8_t>(buf_[start_ + i]);
  start_ += n;
  return v;
}

base::Result<std::string> MsgReader::Bytes(size_t n) {
  // Checked before the string is allocated: a declared length beyond the
  // budget never reaches memory.
  if (n > left_ + (end_ - start_)) return Error(ErrMsgBudget);
  std::string out;
  out.reserve(n);
  while (out.size() < n) {
    // Copying in pieces lets n exceed the buffer; asking Need for all n at once would fail there.
    if (start_ == end_) QV_RETURN_IF_ERROR(Need(1));
    const size_t take = std::min(n - out.size(), end_ - start_);
    out.append(buf_ + start_, take);
    start_ += take;
  }
  return out;
}

// n is the payload length without the type byte. Types 0 and -1 become times; other types keep
// their number and raw bytes.
base::Result<MsgValue> MsgReader::Ext(size_t n) {
  QV_ASSIGN_OR_RETURN(uint8_t type, Byte());
  QV_ASSIGN_OR_RETURN(std::string data, Bytes(n));
  const int8_t t = static_cast<int8_t>(type);
  if (t == 0) {
    QV_ASSIGN_OR_RETURN(EventTime et, EventTime::Unmarshal(data));
    return MsgValue{et};
  }
  if (t == -1) {
    MsgTimestamp ts;
    const auto be = [&](size_t off, size_t len) {
      uint64_t v = 0;
      for (size_t i = 0; i < len; ++i) v = (v << 8) | static_cast<uint8_t>(data[off + i]);
      return v;
    };
    if (data.size() == 4) {
      ts.sec = static_cast<int64_t>(be(0, 4));
    } else if (data.size() == 8) {
      const uint64_t v = be(0, 8);
      // The top 30 bits are nanoseconds and the low 34 bits seconds: v = (5 << 34) | 10 gives nsec
      // 5 and sec 10. Thirty bits can hold up to 1073741823, hence the range check below.
      ts.nsec = static_cast<uint32_t>(v >> 34);
      ts.sec = static_cast<int64_t>(v & ((uint64_t{1} << 34) - 1));
    } else if (data.size() == 12) {
      ts.nsec = static_cast<uint32_t>(be(0, 4));
      ts.sec = static_cast<int64_t>(be(4, 8));
    } else {
      return Error::New("msgpack: invalid timestamp length");
    }
    if (ts.nsec >= 1000000000) return Error::New("msgpack: invalid timestamp");
    return MsgValue{ts};
  }
  return MsgValue{MsgExt{t, std::move(data)}};
}

// Element count of an array or map. The short form carries it in the code, as in 0x93 - 0x90 = 3;
// otherwise two or four bytes follow. A failed read and a count above kMaxMsgItems both come back
// as the caller's err.
base::Result<size_t> MsgReader::Length(uint8_t code, size_t fix_base,
                                       uint8_t c16, uint8_t c32,
                                       const Error& err) {
  uint64_t n = 0;
  if (code == c16 || code == c32) {
    base::Result<uint64_t> r = Uint(code == c16 ? 2 : 4);
    if (!r.ok()) return err;
    n = *r;
  } else {
    n = code - fix_base;
  }
  if (n > kMaxMsgItems) return err;
  return static_cast<size_t>(n);
}

base::Result<MsgValue> MsgReader::Value(int depth, MsgKeys keys) {
  if (depth > kMaxMsgDepth) return Error(ErrMsgDepth);
  // The clean end before a value is the end of the stream, not a short
  // value.
  if (start_ == end_) {
    const Error err = Need(1);
    // Only a top-level value may find the stream ended; inside an array or map the same end stays
    // an unexpected EOF.
    if (depth == 0 && base::Is(err, base::ErrUnexpectedEOF)) {
      return Error(base::ErrEOF);
    }
    if (!err.ok()) return err;
  }
  const uint8_t code = static_cast<uint8_t>(buf_[start_]);
  if ((code >= 0x90 && code <= 0x9f) || code == 0xdc || code == 0xdd) {
    ++start_;
    QV_ASSIGN_OR_RETURN(size_t n,
                        Length(code, 0x90, 0xdc, 0xdd, Error(ErrMsgArray)));
    auto list = std::make_shared<MsgList>();
    // An element takes at least one byte, so a declared count above the remaining budget cannot be
    // met and must not size the allocation.
    list->reserve(std::min(n, left_ + (end_ - start_)));
    for (size_t i = 0; i < n; ++i) {
      QV_ASSIGN_OR_RETURN(MsgValue v, Value(depth + 1, keys));
      list->push_back(std::move(v));
    }
    return MsgValue{std::move(list)};
  }
  if ((code >= 0x80 && code <= 0x8f) || code == 0xde || code == 0xdf) {
    ++start_;
    QV_ASSIGN_OR_RETURN(size_t n,
                        Length(code, 0x80, 0xde, 0xdf, Error(ErrMsgMap)));
    if (keys == MsgKeys::kString) {
      auto map = std::make_shared<MsgStrMap>();
      for (size_t i = 0; i < n; ++i) {
        // At the maximum depth a key can be a scalar, but the elements of an array or map used as
        // a key exceed the limit.
        QV_ASSIGN_OR_RETURN(MsgValue k, Value(kMaxMsgDepth, keys));
        std::string key;
        if (const std::string* s = k.str()) {
          key = *s;
        } else if (const MsgBinary* b = k.bin()) {
          key = b->data;
        } else {
          return Error::New("msgpack: map key is not a string");
        }
        // A repeated key overwrites the earlier value.
        QV_ASSIGN_OR_RETURN(MsgValue v, Value(depth + 1, keys));
        (*map)[std::move(key)] = std::move(v);
      }
      return MsgValue{std::move(map)};
    }
    auto map = std::make_shared<MsgUintMap>();
    for (size_t i = 0; i < n; ++i) {
      QV_ASSIGN_OR_RETURN(MsgValue k, Value(kMaxMsgDepth, keys));
      uint64_t key = 0;
      // A signed code may carry a non-negative key: 0xd0 0x05 decodes to int64 5 and is accepted
      // as 5.
      if (const uint64_t* u = std::get_if<uint64_t>(&k.v)) {
        key = *u;
      } else if (const int64_t* s = std::get_if<int64_t>(&k.v); s && *s >= 0) {
        key = static_cast<uint64_t>(*s);
      } else {
        return Error::New("msgpack: map key is not an unsigned integer");
      }
      QV_ASSIGN_OR_RETURN(MsgValue v, Value(depth + 1, keys));
      (*map)[key] = std::move(v);
    }
    return MsgValue{std::move(map)};
  }
  ++start_;
  if (code <= 0x7f) return MsgValue{uint64_t{code}};
  // The byte itself is the number: 0xff is -1 and 0xe0 is -32.
  if (code >= 0xe0) return MsgValue{int64_t{static_cast<int8_t>(code)}};
  if (code >= 0xa0 && code <= 0xbf) {
    QV_ASSIGN_OR_RETURN(std::string s, Bytes(code - 0xa0));
    return MsgValue{std::move(s)};
  }
  switch (code) {
    case 0xc0: return MsgValue{};
    case 0xc2: return MsgValue{false};
    case 0xc3: return MsgValue{true};
    case 0xc4: case 0xc5: case 0xc6: {
      // Successive codes double the width of the length field: 1, 2 or 4 bytes. The string and
      // extension lengths below work alike.
      QV_ASSIGN_OR_RETURN(uint64_t n, Uint(size_t{1} << (code - 0xc4)));
      QV_ASSIGN_OR_RETURN(std::string s, Bytes(n));
      return MsgValue{MsgBinary{std::move(s)}};
    }
    case 0xd9: case 0xda: case 0xdb: {
      QV_ASSIGN_OR_RETURN(uint64_t n, Uint(size_t{1} << (code - 0xd9)));
      QV_ASSIGN_OR_RETURN(std::string s, Bytes(n));
      return MsgValue{std::move(s)};
    }
    case 0xc7: case 0xc8: case 0xc9: {
      QV_ASSIGN_OR_RETURN(uint64_t n, Uint(size_t{1} << (code - 0xc7)));
      return Ext(n);
    }
    case 0xd4: case 0xd5: case 0xd6: case 0xd7: case 0xd8:
      return Ext(size_t{1} << (code - 0xd4));
    case 0xca: {
      QV_ASSIGN_OR_RETURN(uint64_t u, Uint(4));
      return MsgValue{std::bit_cast<float>(static_cast<uint32_t>(u))};
    }
    case 0xcb: {
      QV_ASSIGN_OR_RETURN(uint64_t u, Uint(8));
      return MsgValue{std::bit_cast<double>(u)};
    }
    case 0xcc: case 0xcd: case 0xce: case 0xcf: {
      QV_ASSIGN_OR_RETURN(uint64_t u, Uint(size_t{1} << (code - 0xcc)));
      return MsgValue{u};
    }
    case 0xd0: case 0xd1: case 0xd2: case 0xd3: {
      const size_t n = size_t{1} << (code - 0xd0);
      QV_ASSIGN_OR_RETURN(uint64_t u, Uint(n));
      // Sign-extend from n bytes without signed overflow.
      const unsigned shift = static_cast<unsigned>(64 - 8 * n);
      // For n = 1 and u = 0xff the shift is 56: the sign bit moves to bit 63, and the arithmetic
      // shift back fills with ones, giving -1.
      const int64_t v = static_cast<int64_t>(u << shift) >> shift;
      return MsgValue{v};
    }
    default:
      // Only 0xc1 gets here.
      return Error::New("msgpack: invalid code");
  }
}

namespace {

void WriteJson(base::JsonWriter& w, const MsgValue& v) {
  std::visit(
      [&w](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          w.Null();
        } else if constexpr (std::is_same_v<T, bool>) {
          w.Bool(x);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          w.Int(x);
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          w.Uint(x);
        } else if constexpr (std::is_same_v<T, float>) {
          w.Float32(x);
        } else if constexpr (std::is_same_v<T, double>) {
          w.Double(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          w.String(x);
        } else if constexpr (std::is_same_v<T, MsgBinary>) {
          w.Bytes(x.data);
        } else if constexpr (std::is_same_v<T, EventTime>) {
          // Both time kinds are written as whole seconds; their nanoseconds are dropped.
          w.Uint(x.sec);
        } else if constexpr (std::is_same_v<T, MsgTimestamp>) {
          w.Int(x.sec);
        } else if constexpr (std::is_same_v<T, MsgExt>) {
          // The extension's type number is not written.
          w.Bytes(x.data);
        } else if constexpr (std::is_same_v<T, std::shared_ptr<MsgList>>) {
          w.BeginArray();
          for (const MsgValue& e : *x) WriteJson(w, e);
          w.EndArray();
        } else if constexpr (std::is_same_v<T, std::shared_ptr<MsgStrMap>>) {
          w.BeginObject();
          for (const auto& [k, e] : *x) {
            w.Key(k);
            WriteJson(w, e);
          }
          w.EndObject();
        } else {
          // The map with integer keys: JSON names must be strings, so the keys become decimal
          // text.
          w.BeginObject();
          for (const auto& [k, e] : *x) {
            w.Key(std::to_string(k));
            WriteJson(w, e);
          }
          w.EndObject();
        }
      },
      v.v);
}

}  // namespace

base::Result<std::string> MsgJson(const MsgValue& v) {
  base::JsonWriter w;
  WriteJson(w, v);
  return w.Finish();
}

}  // namespace quorvane::source
