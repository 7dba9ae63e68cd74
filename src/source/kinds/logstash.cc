/*
 * Receives Beats frames on a listening socket and turns each data frame into a JSON batch. Listen
 * is given BeatsConn as its connection handler, which runs ReadBeats with one callback that emits
 * batches and one that writes acknowledgements. ReadBeats loops over frames and calls itself for
 * compressed ones, passing the same callbacks on. Lengths sent by the peer are checked against the
 * limits before memory is set aside for them.
 */
#include "src/source/kinds/logstash.h"

#include <map>
#include <string>
#include <utility>

#include "src/base/endian.h"
#include "src/base/json_writer.h"
#include "src/source/adapter.h"
#include "src/source/listen.h"
#include "src/transport/decompress.h"
#include "src/transport/socket.h"

namespace quorvane::source::kinds {
namespace {

using base::Error;

constexpr base::ErrorSentinel ErrDepth{"Beats 压缩嵌套过深"};
constexpr base::ErrorSentinel ErrVersion{"Beats 版本无效"};
constexpr base::ErrorSentinel ErrCompressed{"Beats 压缩帧过大"};
constexpr base::ErrorSentinel ErrInflate{"Beats 解压失败"};
constexpr base::ErrorSentinel ErrJson{"Beats JSON 过大"};
constexpr base::ErrorSentinel ErrPairCount{"Beats 字段数量无效"};
constexpr base::ErrorSentinel ErrPair{"Beats 字段过大"};
constexpr base::ErrorSentinel ErrType{"Beats 帧类型无效"};

// These 32 MiB cap, each on its own, a packed frame, its inflated content, a JSON payload and the
// summed keys and values of one 'D' frame.
constexpr size_t kMaxPayload = size_t{32} << 20;
constexpr size_t kMaxPairs = 10000;
constexpr size_t kMaxPairBytes = size_t{1} << 20;
constexpr int kMaxDepth = 3;

// Exactly `n` bytes; the clean end before the first byte is base::ErrEOF
// when `eof_ok`, any other short read base::ErrUnexpectedEOF.
Error ReadFull(base::Reader& in, char* buf, size_t n, bool eof_ok = false) {
  size_t got = 0;
  // One Read may deliver fewer bytes than asked for, so reading goes on until the buffer is full.
  while (got < n) {
    base::Result<size_t> r = in.Read(buf + got, n - got);
    if (!r.ok()) return r.error();
    if (*r == 0) {
      return got == 0 && eof_ok ? Error(base::ErrEOF)
                                : Error(base::ErrUnexpectedEOF);
    }
    got += *r;
  }
  return Error();
}

base::Result<uint32_t> ReadU32(base::Reader& in) {
  unsigned char b[4];
  QV_RETURN_IF_ERROR(ReadFull(in, reinterpret_cast<char*>(b), 4));
  return base::LoadBigEndian32(b);
}

// A length no larger than `max`, else `err` (a read error gives it too).
base::Result<size_t> ReadLength(base::Reader& in, size_t max, const Error& err) {
  base::Result<uint32_t> n = ReadU32(in);
  if (!n.ok() || *n > max) return err;
  return size_t{*n};
}

// `n` bytes into a buffer allocated only after the length was checked.
base::Result<std::string> ReadBytes(base::Reader& in, size_t n) {
  std::string out(n, '\0');
  QV_RETURN_IF_ERROR(ReadFull(in, out.data(), n));
  return out;
}

Error BeatsConn(Adapter& adapter, const base::Context& ctx,
                transport::Stream& stream) {
  // Acknowledgements go to the connection itself, so frames read from inflated content are also
  // answered there.
  return ReadBeats(
      stream, 0,
      [&](model::Batch b) { return adapter.emit(ctx, std::move(b)); },
      [&](std::string_view ack) { return stream.Write(ack); });
}

constexpr ListenSpec kBeatsListen{.conn = BeatsConn};

}  // namespace

Error ReadBeats(base::Reader& in, int depth,
                const std::function<Error(model::Batch)>& emit,
                const std::function<Error(std::string_view)>& ack) {
  // The connection starts at depth 0, so three nested 'C' frames are accepted and a fourth is
  // refused.
  if (depth > kMaxDepth) return Error(ErrDepth);
  for (;;) {
    char header[2];
    // Only here, between frames, may the stream end cleanly; after a single header byte the end is
    // already an error.
    QV_RETURN_IF_ERROR(ReadFull(in, header, 2, /*eof_ok=*/true));
    const char version = header[0];
    if (version != '1' && version != '2') return Error(ErrVersion);
    switch (header[1]) {
      case 'W': {
        // The value is read just to move past it, since every data frame is acknowledged on its
        // own.
        QV_RETURN_IF_ERROR(ReadU32(in).error());
        break;
      }
      case 'C': {
        QV_ASSIGN_OR_RETURN(size_t n,
                            ReadLength(in, kMaxPayload, Error(ErrCompressed)));
        QV_ASSIGN_OR_RETURN(std::string packed, ReadBytes(in, n));
        // The limit is one byte above the cap, so output cut off there still fails the size test
        // instead of passing as complete.
        base::Result<std::string> content =
            transport::InflateZlib(packed, kMaxPayload + 1);
        if (!content.ok() || content->size() > kMaxPayload) {
          return Error(ErrInflate);
        }
        base::StringReader inner(*content);
        const Error err = ReadBeats(inner, depth + 1, emit, ack);
        // ReadBeats returns only with an error, and ErrEOF means the inflated content was used up
        // on a frame boundary. The outer loop then goes on; anything else, such as a truncated
        // inner frame, ends the connection.
        if (!base::Is(err, base::ErrEOF)) return err;
        break;
      }
      case 'J':
      case 'D': {
        // The sequence number stays as raw bytes because it is only echoed, never calculated with.
        char seq[4];
        QV_RETURN_IF_ERROR(ReadFull(in, seq, 4));
        model::Batch batch;
        batch.format = "json";
        if (header[1] == 'J') {
          QV_ASSIGN_OR_RETURN(size_t n, ReadLength(in, kMaxPayload, Error(ErrJson)));
          QV_ASSIGN_OR_RETURN(batch.data, ReadBytes(in, n));
        } else {
          QV_ASSIGN_OR_RETURN(size_t pairs,
                              ReadLength(in, kMaxPairs, Error(ErrPairCount)));
          std::map<std::string, std::string> kv;
          size_t total = 0;
          for (size_t i = 0; i < pairs; ++i) {
            std::string parts[2];
            for (std::string& part : parts) {
              QV_ASSIGN_OR_RETURN(size_t n,
                                  ReadLength(in, kMaxPairBytes, Error(ErrPair)));
              // The sum is checked before the bytes are read. The count and size limits alone
              // would let 10000 pairs of two 1 MiB parts, about 20 GB, into memory.
              total += n;
              if (total > kMaxPayload) return Error(ErrPair);
              QV_ASSIGN_OR_RETURN(part, ReadBytes(in, n));
            }
            // A repeated key keeps its last value, and the map writes the members sorted by key.
            kv[std::move(parts[0])] = std::move(parts[1]);
          }
          base::JsonWriter w;
          w.BeginObject();
          for (const auto& [k, v] : kv) w.StringMember(k, v);
          w.EndObject();
          QV_ASSIGN_OR_RETURN(batch.data, w.Finish());
        }
        // Emitting comes first: if it fails, no acknowledgement is sent, and the sender is not
        // told that a lost record arrived.
        QV_RETURN_IF_ERROR(emit(std::move(batch)));
        // The reply repeats the frame's own version: a '2' 'J' frame with sequence bytes 0 0 0 7
        // is answered by '2' 'A' 0 0 0 7.
        const char reply[6] = {version, 'A', seq[0], seq[1], seq[2], seq[3]};
        QV_RETURN_IF_ERROR(ack(std::string_view(reply, 6)));
        break;
      }
      default:
        // The length of an unknown frame cannot be told, so there is no way to skip to the next
        // one.
        return Error(ErrType);
    }
  }
}

base::Error RunLogstash(Adapter& adapter, const base::Context& ctx) {
  return Listen(adapter, ctx, kBeatsListen);
}

}  // namespace quorvane::source::kinds
