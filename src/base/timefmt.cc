#include "src/base/timefmt.h"

#include <chrono>

#include "fmt/format.h"

namespace quorvane::base {

std::string FormatRFC3339Nano(int64_t unix_nanos) {
  using namespace std::chrono;
  // Floor divisions in steps, so that no intermediate value leaves int64
  // at either end of the range.
  int64_t secs = unix_nanos / 1'000'000'000;
  int64_t frac = unix_nanos % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  int64_t day = secs / 86400;
  int64_t sod = secs % 86400;
  if (sod < 0) {
    sod += 86400;
    --day;
  }
  const year_month_day ymd{sys_days(days(day))};
  std::string out = fmt::format(
      "{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", static_cast<int>(ymd.year()),
      static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
      sod / 3600, sod / 60 % 60, sod % 60);
  if (frac != 0) {
    int digits = 9;
    while (frac % 10 == 0) {
      frac /= 10;
      --digits;
    }
    out += fmt::format(".{:0{}d}", frac, digits);
  }
  out += 'Z';
  return out;
}

}  // namespace quorvane::base
