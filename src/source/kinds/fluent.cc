/*
 * Receives Forward frames over a stream and answers those that ask for it. FluentConn reads one
 * MessagePack value at a time, FluentFramePoints tells the frame's shape from its second element
 * and turns its entries into points, and FluentAck builds the reply. A frame's entries are all
 * decoded before its points are passed on, so one bad entry rejects the whole frame. Such an error
 * also ends the connection's loop, and that frame gets no reply.
 */
#include "src/source/kinds/fluent.h"

#include <limits>
#include <string>
#include <utility>

#include "src/base/io.h"
#include "src/base/strconv.h"
#include "src/pipeline/decode.h"
#include "src/source/adapter.h"
#include "src/source/listen.h"
#include "src/transport/decompress.h"
#include "src/transport/socket.h"

namespace quorvane::source::kinds {
namespace {

using base::Error;

constexpr base::ErrorSentinel ErrFrame{"Forward 帧无效"};
constexpr base::ErrorSentinel ErrTag{"Forward tag 无效"};
constexpr base::ErrorSentinel ErrUnpack{"PackedForward 解压失败或过大"};
constexpr base::ErrorSentinel ErrPackedEntry{"PackedForward entry 无效"};
constexpr base::ErrorSentinel ErrMessage{"Message 帧无效"};
constexpr base::ErrorSentinel ErrBatch{"Forward 批次过大"};
constexpr base::ErrorSentinel ErrEntry{"Forward entry 无效"};

constexpr int64_t kNanos = 1'000'000'000;

Error OutOfRange(const std::string& text) {
  return Error::New("strconv.ParseInt: parsing \"" + text +
                    "\": value out of range");
}

// Seconds and nanoseconds as Unix nanoseconds, refused when they leave the
// 64-bit range.
base::Result<int64_t> Nanos(int64_t sec, int64_t nsec, const std::string& text) {
  // The last time that fits is 9223372036 seconds and 854775807 nanoseconds; one nanosecond more
  // overflows the addition.
  int64_t ns = 0;
  if (__builtin_mul_overflow(sec, kNanos, &ns) ||
      __builtin_add_overflow(ns, nsec, &ns)) {
    return OutOfRange(text);
  }
  return ns;
}

base::Result<int64_t> EntryTime(const MsgValue& v) {
  if (const EventTime* et = std::get_if<EventTime>(&v.v)) {
    return int64_t{et->sec} * kNanos + int64_t{et->nsec};
  }
  if (const MsgTimestamp* ts = std::get_if<MsgTimestamp>(&v.v)) {
    return Nanos(ts->sec, ts->nsec, std::to_string(ts->sec));
  }
  // The remaining kinds go through text and one integer parse, which decides for them all: the
  // string 1700000000 is taken as seconds, while a boolean or nil fails in ParseInt. The text also
  // serves the range error.
  std::string text;
  if (const int64_t* i = std::get_if<int64_t>(&v.v)) {
    text = std::to_string(*i);
  } else if (const uint64_t* u = std::get_if<uint64_t>(&v.v)) {
    text = std::to_string(*u);
  } else if (const double* d = std::get_if<double>(&v.v)) {
    text = base::FormatFloatV(*d);
  } else if (const float* f = std::get_if<float>(&v.v)) {
    text = base::FormatFloatV(*f);
  } else if (const std::string* s = v.str()) {
    text = *s;
  } else if (std::holds_alternative<bool>(v.v)) {
    text = std::get<bool>(v.v) ? "true" : "false";
  } else {
    text = "<nil>";
  }
  QV_ASSIGN_OR_RETURN(int64_t sec, base::ParseInt(text));
  return Nanos(sec, 0, text);
}

// The entries packed in one string, each read in turn until the bytes end.
base::Result<MsgList> Unpack(std::string_view bytes, bool gzip) {
  std::string inflated;
  if (gzip) {
    base::StringReader src(bytes);
    QV_ASSIGN_OR_RETURN(std::unique_ptr<base::Reader> z,
                        transport::NewGzipReader(src));
    base::Result<std::string> out = base::ReadAtMost(*z, kMaxBatchBytes + 1);
    // A failed read and an oversized result give the same error; reading one byte past the limit
    // is what makes the excess visible.
    if (!out.ok() || out->size() > kMaxBatchBytes) return Error(ErrUnpack);
    inflated = std::move(*out);
    // From here bytes views inflated, which is declared outside this block because the reader
    // below still needs it.
    bytes = inflated;
  }
  base::StringReader r(bytes);
  // One byte over, so that the end of the bytes reads as their end.
  MsgReader reader(r, bytes.size() + 1);
  MsgList entries;
  for (;;) {
    base::Result<MsgValue> v = reader.Value();
    if (!v.ok()) {
      // The end of the input is the normal way out and returns what was gathered, an empty list
      // for empty input. Any other error drops the entries already read.
      if (base::Is(v.error(), base::ErrEOF)) return entries;
      return v.error();
    }
    if (v->list() == nullptr) return Error(ErrPackedEntry);
    if (entries.size() >= kMaxMsgItems) return Error(ErrBatch);
    entries.push_back(std::move(*v));
  }
}

void EncodeValue(std::string& out, const MsgValue& v);

// Writes a MessagePack length header in the first form that holds n: the length merged into fix,
// or a code byte followed by one, two or four bytes, highest first. A c8 of 0 skips the one-byte
// form. A string of 5 bytes gets a5, one of 40 gets d9 28, one of 300 gets da 01 2c.
void EncodeLength(std::string& out, size_t n, uint8_t fix, size_t fix_max,
                  uint8_t c8, uint8_t c16, uint8_t c32) {
  if (n <= fix_max) {
    out += static_cast<char>(fix | n);
  } else if (c8 != 0 && n <= 0xff) {
    out += static_cast<char>(c8);
    out += static_cast<char>(n);
  } else if (n <= 0xffff) {
    out += static_cast<char>(c16);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n);
  } else {
    out += static_cast<char>(c32);
    for (int s = 24; s >= 0; s -= 8) out += static_cast<char>(n >> s);
  }
}

void EncodeString(std::string& out, std::string_view s) {
  EncodeLength(out, s.size(), 0xa0, 31, 0xd9, 0xda, 0xdb);
  out += s;
}

void EncodeValue(std::string& out, const MsgValue& v) {
  if (const std::string* s = v.str()) {
    EncodeString(out, *s);
  } else if (const MsgBinary* b = v.bin()) {
    EncodeLength(out, b->data.size(), 0, 0, 0xc4, 0xc5, 0xc6);
    out += b->data;
  } else if (const uint64_t* u = std::get_if<uint64_t>(&v.v)) {
    // Integers keep the full 64-bit width whatever their value: 1 becomes cf, seven zero bytes and
    // 01.
    out += static_cast<char>(0xcf);
    for (int s = 56; s >= 0; s -= 8) out += static_cast<char>(*u >> s);
  } else if (const int64_t* i = std::get_if<int64_t>(&v.v)) {
    out += static_cast<char>(0xd3);
    // Shifting the unsigned form keeps the two's complement bits: -1 becomes d3 and eight ff
    // bytes.
    const uint64_t u = static_cast<uint64_t>(*i);
    for (int s = 56; s >= 0; s -= 8) out += static_cast<char>(u >> s);
  } else if (const bool* t = std::get_if<bool>(&v.v)) {
    out += static_cast<char>(*t ? 0xc3 : 0xc2);
  } else {
    // Senders use a string chunk; any other kind is answered as nil.
    out += static_cast<char>(0xc0);
  }
}

Error FluentConn(Adapter& adapter, const base::Context& ctx,
                 transport::Stream& stream) {
  MsgReader reader(stream, kMaxBatchBytes);
  for (;;) {
    // Renewed for each frame, so that the limit applies to one frame and not to the sum of a long
    // connection.
    reader.Renew(kMaxBatchBytes);
    QV_ASSIGN_OR_RETURN(MsgValue value, reader.Value());
    QV_ASSIGN_OR_RETURN(FluentFrame frame, FluentFramePoints(value));
    // Acknowledged only once the frame is durable.
    QV_RETURN_IF_ERROR(adapter.Points(ctx, "logging", frame.points));
    if (frame.chunk) QV_RETURN_IF_ERROR(stream.Write(FluentAck(*frame.chunk)));
  }
}

constexpr ListenSpec kFluentListen{.conn = FluentConn};

}  // namespace

std::string FluentAck(const MsgValue& chunk) {
  std::string out;
  // A map of one pair, the key ack and the chunk echoed back: the chunk ab gives 81 a3 61 63 6b a2
  // 61 62.
  out += static_cast<char>(0x81);
  EncodeString(out, "ack");
  EncodeValue(out, chunk);
  return out;
}

base::Result<FluentFrame> FluentFramePoints(const MsgValue& value) {
  const MsgList* frame = value.list();
  if (frame == nullptr || frame->size() < 2 || frame->size() > 4) {
    return Error(ErrFrame);
  }
  const std::string* tag = (*frame)[0].str();
  if (tag == nullptr) return Error(ErrTag);
  const MsgValue& second = (*frame)[1];
  // A list as second element means tag, entries, option; a string or binary means tag, packed
  // entries, option. Anything else is read as a single message: tag, time, record, option. Hence
  // the option sits at index 2 or 3.
  const bool packed = second.str() != nullptr || second.bin() != nullptr;
  const bool forward = second.list() != nullptr;
  const size_t option_at = forward || packed ? 2 : 3;
  const MsgStrMap* option = option_at < frame->size()
                                ? (*frame)[option_at].str_map()
                                : nullptr;

  // Entries points either into the caller's value or at this list, which must therefore live until
  // the loop below is done.
  MsgList own;
  const MsgList* entries = nullptr;
  if (forward) {
    entries = second.list();
  } else if (packed) {
    const std::string& bytes =
        second.str() != nullptr ? *second.str() : second.bin()->data;
    bool gzip = false;
    if (option != nullptr) {
      if (auto it = option->find("compressed"); it != option->end()) {
        gzip = it->second.str() != nullptr && *it->second.str() == "gzip";
      }
    }
    QV_ASSIGN_OR_RETURN(own, Unpack(bytes, gzip));
    entries = &own;
  } else {
    if (frame->size() == 2) return Error(ErrMessage);
    // The single message is wrapped as one entry of time and record, so that the loop below treats
    // the three shapes alike.
    own.push_back(MsgValue{std::make_shared<MsgList>(
        MsgList{(*frame)[1], (*frame)[2]})});
    entries = &own;
  }
  // Unpack already keeps this bound while it reads; here it also covers a list sent directly in
  // the frame.
  if (entries->size() > kMaxMsgItems) return Error(ErrBatch);

  FluentFrame out;
  for (const MsgValue& entry : *entries) {
    const MsgList* e = entry.list();
    // Elements after the time and the record are ignored.
    if (e == nullptr || e->size() < 2) return Error(ErrEntry);
    model::Batch batch;
    batch.format = "json";
    QV_ASSIGN_OR_RETURN(batch.data, MsgJson((*e)[1]));
    batch.tags = {{"fluent_tag", *tag}};
    QV_ASSIGN_OR_RETURN(std::vector<point::Point> points,
                        pipeline::Decode("fluent", batch));
    QV_ASSIGN_OR_RETURN(int64_t ns, EntryTime((*e)[0]));
    for (point::Point& p : points) {
      // The entry's time replaces any time set by the decoder, on each point that came from the
      // record.
      p.SetTime(point::SysTime(std::chrono::nanoseconds(ns)));
      out.points.push_back(std::move(p));
    }
  }
  if (option != nullptr) {
    if (auto it = option->find("chunk"); it != option->end()) {
      // Kept as the value it arrived as, not as text, so that the reply can echo its kind. Its
      // presence alone makes FluentConn answer.
      out.chunk = it->second;
    }
  }
  return out;
}

base::Error RunFluent(Adapter& adapter, const base::Context& ctx) {
  return Listen(adapter, ctx, kFluentListen);
}

}  // namespace quorvane::source::kinds
