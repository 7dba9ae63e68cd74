#pragma once

// Log-line runners: hand-written readers of a few well-known log layouts
// (web access, mail queue, database, Redis, message broker and web-server
// error lines). A runner exists only for one exact pattern text whose names
// all keep their standard definitions; it reads a line in one forward pass
// and either fills its captures or declines, and a declined line goes on to
// the step program and the regular expression.
//
// A runner never answers differently from the regular expression: where
// the layout it reads and the pattern could part (a greedy field that might
// end at a later separator, a word the pattern takes that the layout
// refuses, a line feed the pattern's "." does not cross), it declines.
//
// Thread-safety: runners are immutable once built and shared by every run.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "src/grok/match/program.h"
#include "src/grok/pattern.h"
#include "src/grok/regexp.h"
#include "src/grok/value.h"

namespace quorvane::grok {

// True when every name resolves in `storage` to its default definition or
// to one of its accepted alternatives, and so does every name that those
// definitions reference (cycles fail). False at once without a storage.
bool DefaultPatternDefinitionsMatch(const PatternStorageIface* storage,
                                    std::span<const std::string_view> names);

enum class RunnerKind : uint8_t {
  kCommonApache,
  kJenkins,
  kTomcatCatalina,
  kMySQLSimple,
  kSQLServer,
  kKingbase,
  kRedis,
  kElasticDefault,
  kElasticSearchSlow,
  kNginxError,
  kPostfixQueue,
  kRabbitMQ,
  kSolr,
  // Chosen by the step program's layout rather than the pattern text.
  kAccessLog,
  kElasticIndexSlow,
};

inline constexpr size_t kMaxRunnerFields = 10;

struct LineRunner {
  RunnerKind kind = RunnerKind::kCommonApache;
  // nginx error lines: the message alone, or the labelled request fields.
  bool detailed = false;
  // Access lines: the client, ident, auth, date, request line, status and
  // bytes layout, or the one with " - - [" after the client and nothing
  // read after the status.
  bool fixture = false;
  // Output slot of each field, in the kind's field order; -1: not written.
  std::array<int64_t, kMaxRunnerFields> slots{};
  // Access lines: the token kind each field is read as.
  std::array<match::Kind, kMaxRunnerFields> kinds{};
  size_t field_count = 0;
};

using RunnerFields = std::array<std::string_view, kMaxRunnerFields>;

// The runners of a pattern (its normalised text), in the order they are
// tried; empty for every other pattern.
std::vector<LineRunner> BuildLineRunners(std::string_view pattern,
                                         const PatternStorageIface& storage,
                                         const CompiledRegexpMeta& meta);

// Whether compacted, configured steps lay out an access line: client,
// ident, auth, "[date]", a quoted method, url and " HTTP/" version, status
// and bytes, single spaces between (or the fixture form below).
bool MatchesSimpleAccessShape(const match::Steps& steps);
// Client, " - - [date] \"", method, url, " HTTP/" version, status and a
// space.
bool MatchesApacheFixtureAccessShape(const match::Steps& steps);
// The access-log runner of a program with either shape; none otherwise.
// Fields: client, ident, auth, time, method, url, version, status, bytes.
// It reads from an attempt's start position, not only the line's start.
std::optional<LineRunner> CompileAccessRunner(const match::Steps& steps);

// Reads the whole line; false (fields unspecified) when declined.
bool ReadLineFields(const LineRunner& runner, std::string_view line,
                    RunnerFields* fields);

// Reads the line and, only when accepted, writes each field that has a slot
// (trimmed when `trim`); other slots keep what they held.
bool RunLineRunner(const LineRunner& runner, std::span<std::string_view> out,
                   std::string_view line, bool trim);
// The same for typed slots: each written field is cast to its slot's kind.
bool RunLineRunnerTyped(const LineRunner& runner, std::span<CaptureValue> out,
                        std::string_view line, bool trim,
                        std::span<const ValueKind> kinds);

}  // namespace quorvane::grok
