#pragma once

// The IP database that `geoip()` looks addresses up in, and its record.
// This process ships no database: an owner that has one attaches an
// implementation to the point inputs it runs.
//
// Thread-safety: records are plain values; an implementation of `IPdb`
// must be safe for concurrent lookups once `Init` has returned.

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "src/base/result.h"

namespace quorvane::ptinput::ipdb {

struct IPdbRecord {
  std::string country;
  std::string region;
  std::string city;
  std::string isp;
  float latitude = 0;
  float longitude = 0;
  std::string timezone;
  std::string areacode;

  // Files the regions that some databases give as countries under CN: the
  // country codes "HK", "MO" and "TW" (exactly, upper case) become country
  // "CN" with region "Hong Kong", "Macao" or "Taiwan"; any other record
  // stays as it is. Returns this record.
  IPdbRecord* CheckData();
};

// A correction step for `GeoWithChecker`.
using CheckData = std::function<IPdbRecord*(IPdbRecord*)>;

class IPdb {
 public:
  virtual ~IPdb() = default;

  virtual base::Result<IPdbRecord> Geo(std::string_view ip) = 0;
  virtual base::Result<IPdbRecord> GeoWithChecker(std::string_view ip,
                                                  CheckData check) = 0;
  // Prepares the database from files under `data_dir`.
  virtual void Init(
      std::string_view data_dir,
      const std::map<std::string, std::string, std::less<>>& config) = 0;
  // The provider of an address; empty when unknown.
  virtual std::string SearchIsp(std::string_view ip) = 0;
};

}  // namespace quorvane::ptinput::ipdb
