/*
 * Encodes and parses stream frames, and runs the receiving side of the exchange over a connection.
 * Handshake has to succeed first; after it, Next is called repeatedly until it returns an error,
 * ErrEOF included. Reads go through ReadFull, and the number from ReadLength tells the two frame
 * kinds apart: zero leads on to ReadControl and DecodeFsControl, anything else is the size of a
 * data frame. Next hands out a view into the shared buffer frame_, so only one frame is held at a
 * time.
 */
#include "src/source/framestream.h"

#include <algorithm>
#include <utility>

#include "src/base/endian.h"

namespace quorvane::source {
namespace {

using base::Error;

// The casts keep the low eight bits of each shift, so the most significant byte goes first: 258
// becomes 0, 0, 1, 2.
void PutU32(std::string& out, uint32_t v) {
  out += static_cast<char>(v >> 24);
  out += static_cast<char>(v >> 16);
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v);
}

uint32_t GetU32(const char* p) { return base::LoadBigEndian32(p); }

bool KnownType(uint32_t t) { return t >= 1 && t <= 5; }

}  // namespace

bool FsControl::Offers(std::string_view content_type) const {
  return std::find(content_types.begin(), content_types.end(), content_type) !=
         content_types.end();
}

// The length counts the type and fields but not the two leading words. READY with the one content
// type "abc" has a payload of 4 + 8 + 3 = 15 bytes and a frame of 23.
std::string EncodeFsControl(const FsControl& c) {
  std::string payload;
  PutU32(payload, static_cast<uint32_t>(c.type));
  for (const std::string& ct : c.content_types) {
    PutU32(payload, kFsFieldContentType);
    PutU32(payload, static_cast<uint32_t>(ct.size()));
    payload += ct;
  }
  std::string out;
  PutU32(out, 0);
  PutU32(out, static_cast<uint32_t>(payload.size()));
  return out + payload;
}

base::Result<FsControl> DecodeFsControl(std::string_view p) {
  if (p.size() < 4 || p.size() > kFsMaxControlBytes) return ErrFsControl;
  const uint32_t type = GetU32(p.data());
  if (!KnownType(type)) return ErrFsControl;
  FsControl c{static_cast<FsControlType>(type), {}};
  p.remove_prefix(4);
  while (!p.empty()) {
    // Each field needs its full 8-byte header, so one to seven trailing bytes make the frame
    // invalid. Every pass consumes at least those 8 bytes, which ends the loop.
    if (p.size() < 8) return ErrFsControl;
    const uint32_t field = GetU32(p.data());
    const uint32_t len = GetU32(p.data() + 4);
    p.remove_prefix(8);
    if (field != kFsFieldContentType || len > kFsMaxContentType ||
        len > p.size()) {
      return ErrFsControl;
    }
    c.content_types.emplace_back(p.substr(0, len));
    p.remove_prefix(len);
  }
  // Only READY may offer several content types; STOP and FINISH carry none.
  if ((c.type == FsControlType::kStop || c.type == FsControlType::kFinish) &&
      !c.content_types.empty()) {
    return ErrFsControl;
  }
  if (c.type != FsControlType::kReady && c.content_types.size() > 1) {
    return ErrFsControl;
  }
  return c;
}

// The payload must not be empty: a length of 0 is the escape that Next takes for the start of a
// control frame.
std::string EncodeFsData(std::string_view payload) {
  std::string out;
  PutU32(out, static_cast<uint32_t>(payload.size()));
  out += payload;
  return out;
}

Error FsReceiver::ReadFull(char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    base::Result<size_t> r = conn_.Read(buf + got, n - got);
    if (!r.ok()) return r.error();
    if (*r == 0) {
      return got == 0 ? Error(base::ErrEOF) : Error(base::ErrUnexpectedEOF);
    }
    got += *r;
  }
  return Error();
}

base::Result<uint32_t> FsReceiver::ReadLength() {
  char b[4];
  QV_RETURN_IF_ERROR(ReadFull(b, 4));
  return GetU32(b);
}

base::Result<FsControl> FsReceiver::ReadControl() {
  QV_ASSIGN_OR_RETURN(uint32_t len, ReadLength());
  if (len < 4 || len > kFsMaxControlBytes) return ErrFsControl;
  char buf[kFsMaxControlBytes];
  Error err = ReadFull(buf, len);
  // The escape and length were already read, so an end here cuts a frame short and must not look
  // like a clean end of stream.
  if (Is(err, base::ErrEOF)) err = Error(base::ErrUnexpectedEOF);
  QV_RETURN_IF_ERROR(err);
  return DecodeFsControl(std::string_view(buf, len));
}

base::Result<FsControl> FsReceiver::Expect(FsControlType type) {
  QV_ASSIGN_OR_RETURN(uint32_t escape, ReadLength());
  if (escape != 0) return ErrFsDataInHandshake;
  QV_ASSIGN_OR_RETURN(FsControl c, ReadControl());
  if (c.type != type) return ErrFsUnexpected;
  return c;
}

Error FsReceiver::WriteControl(const FsControl& c) {
  conn_.SetTimeout(handshake_millis_);
  const Error err = conn_.Write(EncodeFsControl(c));
  conn_.SetTimeout(0);
  return err;
}

Error FsReceiver::Handshake() {
  conn_.SetTimeout(handshake_millis_);
  base::Result<FsControl> ready = Expect(FsControlType::kReady);
  if (!ready.ok()) return ready.error();
  if (!ready->Offers(content_type_)) return ErrFsContentType;
  QV_RETURN_IF_ERROR(
      WriteControl(FsControl{FsControlType::kAccept, {content_type_}}));
  // WriteControl lifted the bound after sending ACCEPT, so it is set again for the wait for START.
  conn_.SetTimeout(handshake_millis_);
  base::Result<FsControl> start = Expect(FsControlType::kStart);
  conn_.SetTimeout(0);
  if (!start.ok()) return start.error();
  // START may leave the content type out; if it names one, it must be the accepted one.
  if (!start->content_types.empty() && !start->Offers(content_type_)) {
    return ErrFsContentType;
  }
  return Error();
}

base::Result<std::string_view> FsReceiver::Next() {
  QV_ASSIGN_OR_RETURN(uint32_t len, ReadLength());
  if (len == 0) {
    QV_ASSIGN_OR_RETURN(FsControl c, ReadControl());
    if (c.type != FsControlType::kStop) return ErrFsUnexpected;
    QV_RETURN_IF_ERROR(WriteControl(FsControl{FsControlType::kFinish, {}}));
    return Error(base::ErrEOF);
  }
  // Checked before the resize, so a peer's length cannot make the buffer grow past max_frame_.
  if (len > max_frame_) return ErrFsTooLarge;
  frame_.resize(len);
  Error err = ReadFull(frame_.data(), len);
  if (Is(err, base::ErrEOF)) err = Error(base::ErrUnexpectedEOF);
  QV_RETURN_IF_ERROR(err);
  return std::string_view(frame_);
}

}  // namespace quorvane::source
