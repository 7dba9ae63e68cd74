#include "src/timeutil/zone.h"

#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <unordered_map>

#include "absl/time/time.h"
#include "src/base/mutex.h"

namespace quorvane::timeutil {
namespace internal {

struct ZoneRep {
  std::string name;
  absl::TimeZone tz;
  bool utc = false;
};

}  // namespace internal

namespace {

using internal::ZoneRep;

// Lookups far outside any calendar a script can mean are clamped: the
// library's rules repeat by then, and the clamp keeps its arithmetic small.
constexpr int64_t kLookupLimit = int64_t{1} << 45;

int64_t ClampForLookup(int64_t sec) {
  if (sec > kLookupLimit) return kLookupLimit;
  if (sec < -kLookupLimit) return -kLookupLimit;
  return sec;
}

const ZoneRep* UTCRep() {
  static const ZoneRep* rep = new ZoneRep{"UTC", absl::UTCTimeZone(), true};
  return rep;
}

const ZoneRep* LocalRep() {
  static const ZoneRep* rep = [] {
    absl::TimeZone tz = absl::LocalTimeZone();
    // abseil falls back to UTC for an unreadable $TZ as the process's
    // other time users do; a zone with no transitions and offset zero is
    // then plain UTC.
    return new ZoneRep{"Local", tz, false};
  }();
  return rep;
}

const std::string& ZoneDir() {
  static const std::string dir = [] {
    const char* env = std::getenv("TZDIR");
    return std::string(env != nullptr && *env != '\0' ? env
                                                      : "/usr/share/zoneinfo");
  }();
  return dir;
}

// Names of database zones are short relative paths; anything else is
// refused before a file is looked at.
bool ReachesOutside(std::string_view name) {
  return name.find("..") != std::string_view::npos || name.front() == '/' ||
         name.front() == '\\';
}

bool IsZoneFile(std::string_view name) {
  if (name.size() > 255 || name.find('\0') != std::string_view::npos) {
    return false;
  }
  std::string path = ZoneDir();
  path += '/';
  path += name;
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Loaded zones by name. Only names of database files get in, so the map is
// bounded by the database; reps are never freed, because handles and
// abbreviations point into them.
class ZoneCache {
 public:
  const ZoneRep* Find(std::string_view name) {
    base::ReaderLock l(&mu_);
    auto it = zones_.find(std::string(name));
    return it == zones_.end() ? nullptr : it->second;
  }
  const ZoneRep* Add(std::string_view name, absl::TimeZone tz) {
    base::WriterLock l(&mu_);
    auto [it, inserted] = zones_.try_emplace(std::string(name), nullptr);
    if (inserted) {
      it->second = new ZoneRep{std::string(name), tz, false};
    }
    return it->second;
  }

 private:
  base::WriterPreferringMutex mu_;
  std::unordered_map<std::string, const ZoneRep*> zones_ QV_GUARDED_BY(mu_);
};

ZoneCache& Cache() {
  static ZoneCache* cache = new ZoneCache;
  return *cache;
}

}  // namespace

Zone::Zone() : rep_(UTCRep()) {}

bool Zone::IsUTC() const { return rep_->utc; }

std::string_view Zone::name() const { return rep_->name; }

Zone::Period Zone::Lookup(int64_t unix_sec) const {
  if (rep_->utc) return Period{0, "UTC"};
  const absl::TimeZone::CivilInfo ci =
      rep_->tz.At(absl::FromUnixSeconds(ClampForLookup(unix_sec)));
  return Period{ci.offset, ci.zone_abbr};
}

int64_t Zone::UnixFromCivil(int64_t civil_sec) const {
  if (rep_->utc) return civil_sec;
  // The offset in force at the civil seconds read as UTC; when the instant
  // that offset gives lies in another period, that period's offset.
  const int32_t first = Lookup(civil_sec).offset;
  const int64_t guess = static_cast<int64_t>(static_cast<uint64_t>(civil_sec) -
                                             static_cast<uint64_t>(first));
  const int32_t offset = Lookup(guess).offset;
  return static_cast<int64_t>(static_cast<uint64_t>(civil_sec) -
                              static_cast<uint64_t>(offset));
}

std::optional<int32_t> Zone::AbbrOffset(std::string_view abbr,
                                        int64_t civil_sec) const {
  if (rep_->utc) {
    if (abbr == "UTC") return 0;
    return std::nullopt;
  }
  // The period in force at the civil time, tried with the offsets of the
  // periods around it.
  const int64_t sec = ClampForLookup(civil_sec);
  const Period here = Lookup(sec);
  for (int32_t off : {here.offset, Lookup(sec - here.offset).offset}) {
    const Period p = Lookup(sec - off);
    if (p.abbr == abbr) return p.offset;
  }
  // Any period of that name within a few transitions either side (a
  // daylight-saving name read in winter, say).
  constexpr int kTransitions = 8;
  absl::TimeZone::CivilTransition trans;
  absl::Time t = absl::FromUnixSeconds(sec);
  for (int i = 0; i < kTransitions && rep_->tz.NextTransition(t, &trans); ++i) {
    t = rep_->tz.At(trans.to).trans;
    const absl::TimeZone::CivilInfo ci = rep_->tz.At(t);
    if (abbr == ci.zone_abbr) return ci.offset;
  }
  t = absl::FromUnixSeconds(sec);
  for (int i = 0; i < kTransitions && rep_->tz.PrevTransition(t, &trans); ++i) {
    t = rep_->tz.At(trans.to).trans;
    const absl::TimeZone::CivilInfo before = rep_->tz.At(t - absl::Seconds(1));
    if (abbr == before.zone_abbr) return before.offset;
  }
  return std::nullopt;
}

base::Result<Zone> LoadZone(std::string_view name) {
  if (name.empty() || name == "UTC") return Zone(UTCRep());
  if (name == "Local") return Zone(LocalRep());
  if (ReachesOutside(name)) {
    return base::Error::New("time: invalid location name");
  }
  if (const ZoneRep* rep = Cache().Find(name)) return Zone(rep);
  absl::TimeZone tz;
  if (!IsZoneFile(name) || !absl::LoadTimeZone(std::string(name), &tz)) {
    return base::Error::New("unknown time zone " + std::string(name));
  }
  return Zone(Cache().Add(name, tz));
}

Zone LocalZone() { return Zone(LocalRep()); }

Time Date(int64_t year, int64_t month, int64_t day, int64_t hour,
          int64_t minute, int64_t second, int64_t nsec, const Zone& zone) {
  int32_t ns = 0;
  const int64_t civil =
      CivilSeconds(year, month, day, hour, minute, second, nsec, &ns);
  return Time{zone.UnixFromCivil(civil), ns};
}

}  // namespace quorvane::timeutil
