#pragma once

// Frame Streams, the receiving end of its bidirectional form: a sender
// offers content types in READY, the receiver answers ACCEPT with the one
// it takes, the sender says START, sends data frames (a big-endian 32-bit
// length, then the bytes) and ends with STOP, which the receiver answers
// with FINISH. A control frame is an escape (a zero length), its own
// length, its type and its fields (only the content type is defined).
//
// The frame functions are pure; FsReceiver drives them over a connection.
//
// Thread-safety: an FsReceiver belongs to the connection's thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/base/error.h"
#include "src/base/io.h"
#include "src/base/result.h"

namespace quorvane::source {

enum class FsControlType : uint32_t {
  kAccept = 1,
  kStart = 2,
  kStop = 3,
  kReady = 4,
  kFinish = 5,
};

inline constexpr uint32_t kFsFieldContentType = 1;
// The largest control frame payload and content type a peer may send.
inline constexpr size_t kFsMaxControlBytes = 512;
inline constexpr size_t kFsMaxContentType = 256;

inline constexpr base::ErrorSentinel ErrFsControl{
    "frame streams: invalid control frame"};
inline constexpr base::ErrorSentinel ErrFsUnexpected{
    "frame streams: unexpected control frame"};
inline constexpr base::ErrorSentinel ErrFsContentType{
    "frame streams: content type not offered"};
inline constexpr base::ErrorSentinel ErrFsTooLarge{
    "frame streams: data frame too large"};
inline constexpr base::ErrorSentinel ErrFsDataInHandshake{
    "frame streams: data frame before START"};

struct FsControl {
  FsControlType type = FsControlType::kAccept;
  std::vector<std::string> content_types;

  bool Offers(std::string_view content_type) const;
};

// The whole control frame as sent: escape, length, type, fields.
std::string EncodeFsControl(const FsControl& c);
// A control frame's payload (after the escape and its length).
base::Result<FsControl> DecodeFsControl(std::string_view payload);
// A data frame as sent.
std::string EncodeFsData(std::string_view payload);

// The connection a receiver talks over.
class FsConn : public base::Reader {
 public:
  // Writes all of `data`.
  virtual base::Error Write(std::string_view data) = 0;
  // Bounds each later read and write; 0 lifts the bound.
  virtual void SetTimeout(int millis) = 0;
};

class FsReceiver {
 public:
  // `handshake_millis` bounds the handshake's reads and every control frame
  // written; data frames larger than `max_frame` end the stream.
  FsReceiver(FsConn& conn, std::string content_type, size_t max_frame,
             int handshake_millis)
      : conn_(conn),
        content_type_(std::move(content_type)),
        max_frame_(max_frame),
        handshake_millis_(handshake_millis) {}
  FsReceiver(const FsReceiver&) = delete;
  FsReceiver& operator=(const FsReceiver&) = delete;

  // READY, ACCEPT, START.
  base::Error Handshake();
  // The next data frame, valid until the next call; base::ErrEOF once STOP
  // has been answered with FINISH; read errors and framing errors else.
  base::Result<std::string_view> Next();

 private:
  // Reads exactly `n` bytes; base::ErrEOF when the stream ends before the
  // first, base::ErrUnexpectedEOF inside them.
  base::Error ReadFull(char* buf, size_t n);
  base::Result<uint32_t> ReadLength();
  // The control frame after an escape.
  base::Result<FsControl> ReadControl();
  // A control frame where the handshake expects `type`.
  base::Result<FsControl> Expect(FsControlType type);
  base::Error WriteControl(const FsControl& c);

  FsConn& conn_;
  const std::string content_type_;
  const size_t max_frame_;
  const int handshake_millis_;
  std::string frame_;
};

}  // namespace quorvane::source
