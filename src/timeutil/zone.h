#pragma once

// Time zones of the host's zone database (the tzdata files under
// /usr/share/zoneinfo, or $TZDIR), read through abseil's zone library and
// kept behind this small handle so that its headers stay in one file.
//
// Zone names come from scripts and from record data, so a name is only
// handed to the library once it is known to name a file of the database:
// the library remembers every name it is asked for, failures included, and
// would read any path it is given.
//
// Thread-safety: a `Zone` is an immutable handle; loaded zones are kept for
// the life of the process and shared by every thread.

#include <cstdint>
#include <optional>
#include <string_view>

#include "src/base/result.h"
#include "src/timeutil/civil.h"

namespace quorvane::timeutil {

namespace internal {
struct ZoneRep;
}  // namespace internal

class Zone {
 public:
  // UTC.
  Zone();

  static Zone UTC() { return Zone(); }

  // The zone's offset east of UTC in seconds and its abbreviation at an
  // instant. The abbreviation lives as long as the process.
  struct Period {
    int32_t offset = 0;
    std::string_view abbr;
  };
  Period Lookup(int64_t unix_sec) const;

  // The instant of a civil time given as seconds counted as if it were
  // UTC. A civil time that a transition skips or repeats takes the offset
  // in force at the first candidate instant, adjusted once.
  int64_t UnixFromCivil(int64_t civil_sec) const;

  // The offset this zone gives the abbreviation `abbr` for a civil time
  // (seconds as if UTC): the period of that name in force then, else any
  // period of that name in the years around it; none when the zone does
  // not use the name.
  std::optional<int32_t> AbbrOffset(std::string_view abbr,
                                    int64_t civil_sec) const;

  // "UTC", "Local" or the database name it was loaded by.
  std::string_view name() const;

  bool IsUTC() const;

  friend bool operator==(const Zone& a, const Zone& b) {
    return a.rep_ == b.rep_;
  }

 private:
  explicit Zone(const internal::ZoneRep* rep) : rep_(rep) {}
  friend base::Result<Zone> LoadZone(std::string_view name);
  friend Zone LocalZone();

  const internal::ZoneRep* rep_;
};

// Resolves a zone name: "" and "UTC" give UTC, "Local" the process's local
// zone, any other name a zone of the database. Errors: "time: invalid
// location name" for a name that reaches outside the database ("..", a
// leading slash or backslash), "unknown time zone <name>" for one the
// database lacks.
base::Result<Zone> LoadZone(std::string_view name);

// The process's local zone, read once from $TZ (unset: /etc/localtime;
// empty or unreadable: UTC).
Zone LocalZone();

// The instant of a civil time in `zone`, every field normalised as
// `CivilSeconds` does.
Time Date(int64_t year, int64_t month, int64_t day, int64_t hour,
          int64_t minute, int64_t second, int64_t nsec, const Zone& zone);

}  // namespace quorvane::timeutil
