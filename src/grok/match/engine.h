#pragma once

// Running a built program over a line: the entry that chooses between one
// attempt at the start and a search over later start positions, the
// top-level attempt, and the three step engines (linear, change log,
// backtracking) with the capture undo log.
//
// A run writes the raw text of each capture into its slot; trimming and
// typed conversion are the caller's, applied once per slot after an
// accepted run, so a typed run is the text run plus one conversion per slot
// (a slot nothing wrote converts the empty text, its kind's zero value).
//
// Every step visit, parser run, alternative and backtracking window is
// charged to the run's budget; a run that exhausts it declines.
//
// Thread-safety: programs are shared read-only; a run's budget, slots and
// change log belong to it. Change logs come from a per-thread free list, so
// no run takes a lock.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "src/grok/match/matcher.h"

namespace quorvane::grok::match {

// The work allowance of one run.
struct Budget {
  int64_t remaining = 0;
  // Every unit charged, the charge that exhausted the budget included.
  int64_t used = 0;
  // Set by the first charge that drives `remaining` below zero; every later
  // charge fails too.
  bool exceeded = false;

  bool Charge(int64_t units) {
    used += units;
    remaining -= units;
    if (remaining < 0) exceeded = true;
    return !exceeded;
  }
};

// One logged capture write: the slot and its text before the write.
struct Change {
  int64_t idx = 0;
  std::string_view prev;
};

struct ChangeBuffer {
  std::vector<Change> changes;
};

// Room of a fresh pooled log, and the most a log may keep when it returns.
inline constexpr size_t kChangeLogRoom = 16;
inline constexpr size_t kChangeLogKeep = 256;

// A buffer from this thread's pool whose log is empty and has room for at
// least max(n, 16) entries.
std::unique_ptr<ChangeBuffer> TakeChangeBuffer(size_t n);
// Back to the pool, emptied; a log grown beyond 256 entries is replaced by
// a fresh one with room for 16.
void PutChangeBuffer(std::unique_ptr<ChangeBuffer> buffer);

enum class Engine : uint8_t { kAnchored, kLinear, kChangeLog, kBacktracking };

// The engine a top-level attempt of the program runs.
Engine EngineOf(const Program& program);

// The whole run: true when the program accepts the line, with every slot
// holding the raw text of its capture (empty for a capture that took no
// part). False declines: no statement about the line, and the slots hold
// whatever the attempt wrote.
//
// Only exact refusals let the search go past a start position: quick
// rejection (too short, a month name inside a word, the first literal not
// there) and a first literal absent from the rest of the line. An attempt
// that the engines decline may still be one the regular expression takes,
// since the engines keep the first result of a group or alternative and a
// parser may refuse what its pattern accepts, so it declines the run rather
// than trying later positions.
//
// `first`, when set, reads the line from each attempt's start position
// before the program does: an acceptance is the attempt's answer, a decline
// lets the program try the same position. It must write nothing unless it
// accepts, and accept only what the program's pattern reads there.
struct AttemptReader {
  bool (*read)(const void* ctx, std::span<std::string_view> out,
               std::string_view rest) = nullptr;
  const void* ctx = nullptr;
};
bool MatchLine(const Program& program, std::span<std::string_view> out,
               std::string_view line, Budget* budget, AttemptReader first = {});

// Whether no match of `m` can start at `pos`.
bool QuickReject(const Matcher& m, std::string_view line, size_t pos);

// Whether a backtracking parser step may take `segment` as its token.
bool BacktrackingSegmentOK(const Parser& p, std::string_view segment);

}  // namespace quorvane::grok::match
