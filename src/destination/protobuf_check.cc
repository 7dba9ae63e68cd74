#include "src/destination/protobuf_check.h"

#include <cstdint>
#include <limits>
#include <vector>

namespace quorvane::destination {
namespace {

using point::FieldDescriptor;
using point::FieldKind;
using point::MessageDescriptor;

// google.protobuf.Any, the one message type of the point schema that its
// tables do not hold.
constexpr FieldDescriptor kAnyFields[] = {
    {1, "type_url", "typeUrl", "TypeUrl", FieldKind::kString, false, "", ""},
    {2, "value", "value", "Value", FieldKind::kBytes, false, "", ""},
};
constexpr MessageDescriptor kAny{"Any", "google.protobuf.Any", 0, false,
                                 kAnyFields};

const MessageDescriptor* MessageType(std::string_view full_name) {
  if (full_name == kAny.full_name) return &kAny;
  return point::FindMessageByName(full_name);
}

// Reads the bytes from the front of a range.
class Reader {
 public:
  Reader(const char* p, const char* end) : p_(p), end_(end) {}

  bool done() const { return p_ == end_; }
  const char* pos() const { return p_; }
  size_t left() const { return static_cast<size_t>(end_ - p_); }

  // At most ten bytes, the tenth contributing its lowest bit only.
  bool Varint(uint64_t* out) {
    uint64_t v = 0;
    for (int i = 0; i < 10; ++i) {
      if (p_ == end_) return false;
      const auto b = static_cast<uint8_t>(*p_++);
      if (i == 9 && b > 1) return false;
      v |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
      if (b < 0x80) {
        *out = v;
        return true;
      }
    }
    return false;
  }

  // A field number from 1 to 2^31 - 1 and its wire type.
  bool Tag(int32_t* number, int* wire_type) {
    uint64_t v;
    if (!Varint(&v)) return false;
    const uint64_t n = v >> 3;
    if (n < 1 ||
        n > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
      return false;
    }
    *number = static_cast<int32_t>(n);
    *wire_type = static_cast<int>(v & 7);
    return true;
  }

  bool Skip(size_t n) {
    if (n > left()) return false;
    p_ += n;
    return true;
  }

  // The value of a field of any wire type but the group ones.
  bool SkipScalar(int wire_type) {
    uint64_t v;
    switch (wire_type) {
      case point::kWireVarint:
        return Varint(&v);
      case point::kWireFixed64:
        return Skip(8);
      case point::kWireFixed32:
        return Skip(4);
      case point::kWireBytes:
        return Varint(&v) && v <= left() && Skip(static_cast<size_t>(v));
      default:
        return false;
    }
  }

  // The rest of a group opened by field `number`, through its end-group
  // tag; groups inside it are counted on a stack rather than recursed into.
  bool SkipGroup(int32_t number) {
    std::vector<int32_t> open{number};
    while (!open.empty()) {
      int32_t n;
      int wt;
      if (!Tag(&n, &wt)) return false;
      if (wt == point::kWireEndGroup) {
        if (n != open.back()) return false;
        open.pop_back();
      } else if (wt == point::kWireStartGroup) {
        if (open.size() >= static_cast<size_t>(kMaxGroupDepth)) return false;
        open.push_back(n);
      } else if (!SkipScalar(wt)) {
        return false;
      }
    }
    return true;
  }

 private:
  const char* p_;
  const char* end_;
};

}  // namespace

base::Error ValidatePointProtobuf(std::string_view data,
                                  const MessageDescriptor& type) {
  // The messages being walked, outermost first: each with the end of its
  // bytes. A type without tables (never expected) declares no fields.
  struct Frame {
    const MessageDescriptor* type;
    const char* end;
  };
  std::vector<Frame> frames{{&type, data.data() + data.size()}};
  const char* p = data.data();
  while (true) {
    const Frame frame = frames.back();
    if (p == frame.end) {
      frames.pop_back();
      if (frames.empty()) return base::Error();
      continue;
    }
    Reader r(p, frame.end);
    int32_t number;
    int wt;
    if (!r.Tag(&number, &wt) || wt == point::kWireEndGroup) {
      return ErrProtobufTag;
    }
    const FieldDescriptor* field =
        frame.type != nullptr ? frame.type->FindFieldByNumber(number) : nullptr;
    if (field != nullptr && wt != field->wire_type()) {
      return ErrProtobufFieldType;
    }
    if (field != nullptr && field->kind == FieldKind::kMessage) {
      uint64_t len;
      if (!r.Varint(&len) || len > r.left()) return ErrProtobufMessageLength;
      const char* body = r.pos();
      frames.push_back(Frame{MessageType(field->type_name),
                             body + static_cast<size_t>(len)});
      p = body;
      continue;
    }
    const bool ok =
        wt == point::kWireStartGroup ? r.SkipGroup(number) : r.SkipScalar(wt);
    if (!ok) return ErrProtobufFieldValue;
    p = r.pos();
  }
}

}  // namespace quorvane::destination
