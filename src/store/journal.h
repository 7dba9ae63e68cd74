#pragma once

// The journal: numbered segment files "%020d.wal" in one directory holding
// record frames (record.h) back to back. It places frames at its end (one
// group of frames at a time, written with one gathering write and one
// fdatasync by the owner), replays every segment at start, reads sealed
// payloads back, and drops segments the owner no longer needs. What a record
// means is the owner's business: the journal hands replayed transactions to
// a callback.
//
// Thread-safety: none of its own. The owner serialises every call (the
// store holds its mutex). Segments are shared: a writer or reader holding
// one (`Place`, `Pin`) may use it after the owner's lock is released, and a
// segment dropped meanwhile stays open until the last holder lets go.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/env.h"
#include "src/base/error.h"
#include "src/base/log.h"
#include "src/base/result.h"
#include "src/store/record.h"
#include "src/store/transaction.h"

namespace quorvane::store {

class Aead;

// Refusals of a start that the journal's own state explains.
inline constexpr base::ErrorSentinel ErrSegmentName{"原生日志文件名无效"};
inline constexpr base::ErrorSentinel ErrSealedTruncated{"已封存日志被截断"};
inline constexpr base::ErrorSentinel ErrSequenceGap{"日志事务序号不连续"};
// Payload reads.
inline constexpr base::ErrorSentinel ErrPayloadFile{"载荷文件缺失"};
inline constexpr base::ErrorSentinel ErrPayloadSize{"队列载荷长度错误"};
// The health check.
inline constexpr base::ErrorSentinel ErrActiveMissing{"活动日志缺失"};
inline constexpr base::ErrorSentinel ErrActiveBoundary{"活动日志边界异常"};

class Journal {
 public:
  struct Options {
    base::Env* env = nullptr;  // must outlive the journal
    std::string dir;           // the segments' directory; must exist
    // A frame goes to a new segment when it would carry the active one past
    // this size (unless the active one is still empty).
    int64_t segment_bytes = int64_t{64} << 20;
    RecordLimits limits;
    // Where a torn tail cut at start is reported; nullptr means
    // base::DefaultLogger(). Must outlive the journal.
    const base::Logger* logger = nullptr;
  };

  // `aead` must outlive the journal. Nothing is opened until `Recover`.
  Journal(Options options, const Aead& aead);
  // Closes the segments without reporting errors.
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Called once for each replayed record after the starting sequence, in
  // order.
  using ApplyFn = std::function<void(Transaction&&)>;

  // Opens, verifies and replays every segment in order. Records up to
  // `sequence()` (the checkpoint's, set with `set_sequence`) are verified
  // and skipped; later ones must continue the sequence and go to `apply`.
  // Only a torn tail of the last segment is cut away (and the cut synced): a
  // frame cut short, or, as a power cut can leave it, nothing but zero
  // bytes from a frame's start to the end (this one is logged). Every other
  // fault is refused, naming the segment.
  base::Error Recover(const ApplyFn& apply);

  // Where the next frames go.
  struct Placement {
    std::shared_ptr<base::File> file;
    uint64_t segment = 0;
    int64_t offset = 0;
  };
  // Whether a frame of `bytes` written next needs a new segment: records
  // are never split, so the journal moves on when the frame would carry the
  // active segment past its size (unless the active one is empty).
  bool NeedsRotation(int64_t bytes) const;
  // Places a group whose first frame takes `bytes` after everything written
  // so far, rotating first when it needs to.
  base::Result<Placement> Place(int64_t bytes);
  // Whether a frame of `bytes` still fits in the active segment after
  // `end`.
  bool Fits(int64_t end, int64_t bytes) const;
  // Frames are written (not yet synced) up to `end` of the active segment;
  // the next group goes after them.
  void Wrote(int64_t end) { written_ = end; }
  // What was written after the synced end failed: the next group goes at
  // the synced end again. The owner truncates the active segment there
  // first (bytes of the failed write may be on it).
  void Rewind() { written_ = tail_; }
  // The frames up to `end` of the active segment are written and synced,
  // the last of them record `sequence`.
  void Advance(int64_t end, uint64_t sequence);
  // The active segment, for syncing what was written to it; nullptr before
  // the first.
  std::shared_ptr<base::File> Active() const { return Pin(active_); }
  // The end of what was written to the active segment.
  int64_t written() const { return written_; }

  // Writes `tx` as the next record and fsyncs it, all at once; on success
  // the embedded entries' refs point at their sealed payloads and
  // `sequence()` is the record's. On error the journal's position is
  // unchanged (a later frame overwrites whatever part reached the file).
  base::Error Append(std::span<const std::string_view> payloads,
                     Transaction& tx);
  // Starts a new, empty active segment.
  base::Error Rotate();
  // Rotation in two steps, so that its file I/O can run without the
  // owner's lock: `CreateSegment` creates segment `n`'s file and syncs the
  // directory, reading no journal state; `Install` makes it the active
  // segment. REQUIRES: n == active() + 1.
  static base::Result<std::unique_ptr<base::File>> CreateSegment(
      base::Env* env, const std::string& dir, uint64_t n);
  void Install(uint64_t n, std::unique_ptr<base::File> file);

  // Segment `n`, held open for a reader; nullptr when there is none.
  std::shared_ptr<base::File> Pin(uint64_t n) const;
  // Reads the sealed payload of `entry` from `file` (its segment) and opens
  // it, authenticated with the entry's item ID and flow ID, into `*out`,
  // reusing its buffer. Needs no journal state, so it runs without the
  // owner's lock. On error `*out` is empty.
  static base::Error ReadPayload(base::File& file, const Entry& entry,
                                 const Aead& aead, std::string* out);
  // The same given the entry's ref, item ID and flow ID alone.
  static base::Error ReadPayload(base::File& file, const PayloadRef& ref,
                                 int64_t item_id, std::string_view flow_id,
                                 const Aead& aead, std::string* out);
  // The same from the entry's segment, under the owner's lock.
  base::Result<std::string> ReadPayload(const Entry& entry) const;

  // The active segment exists and is exactly as long as the journal
  // believes.
  base::Error Check() const;

  // Segment numbers, ascending.
  std::vector<uint64_t> Segments() const;
  bool HasSegment(uint64_t n) const { return files_.contains(n); }
  // REQUIRES: HasSegment(n).
  base::Result<int64_t> SegmentSize(uint64_t n) const;
  // Drops and deletes segment `n` (no directory sync). Its file is closed
  // by whoever lets go of it last: the journal now, or a reader holding it.
  base::Error RemoveSegment(uint64_t n);
  // The same in two steps, so that the file I/O can run without the
  // owner's lock: `Drop` takes segment `n` out of the journal and returns
  // it (nullptr when absent); `DeleteSegment` lets go of it (the last
  // holder closes it) and deletes its file, reading no journal state.
  std::shared_ptr<base::File> Drop(uint64_t n);
  static base::Error DeleteSegment(base::Env* env, const std::string& dir,
                                   uint64_t n,
                                   std::shared_ptr<base::File> file);
  // Drops every segment; each is closed now, or by the last reader holding
  // it once the read ends. Later calls find none.
  base::Error Close();

  std::string SegmentPath(uint64_t n) const;
  static std::string SegmentPath(std::string_view dir, uint64_t n);
  const std::string& dir() const { return options_.dir; }
  const RecordLimits& limits() const { return options_.limits; }
  // The last record's sequence.
  uint64_t sequence() const { return sequence_; }
  void set_sequence(uint64_t sequence) { sequence_ = sequence; }
  // The active segment's number (0 before the first) and its end.
  uint64_t active() const { return active_; }
  int64_t tail() const { return tail_; }

 private:
  // Replays segment `n`; the valid length of the segment.
  base::Result<int64_t> RecoverSegment(uint64_t n, bool last, uint64_t after,
                                       const ApplyFn& apply);

  const Options options_;
  const Aead& aead_;
  const base::Logger& log_;
  std::map<uint64_t, std::shared_ptr<base::File>> files_;
  uint64_t active_ = 0;
  int64_t tail_ = 0;     // the end of what is synced
  int64_t written_ = 0;  // the end of what is written
  uint64_t sequence_ = 0;
  std::string frame_;  // Append's frame, reused
};

}  // namespace quorvane::store
