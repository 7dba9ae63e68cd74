#pragma once

// Process-wide settings of the point package and the small enumerations that
// travel with construction settings.
//
// Thread-safety: every accessor may be called from any thread; the settings
// are atomics and are read afresh on every call.

#include <cstdint>

#include "src/point/encoding.h"

namespace quorvane::point {

// Unit of incoming times.
enum class Precision : int32_t {
  kNanosecond = 0,
  kMicrosecond = 1,
  kMillisecond = 2,
  kSecond = 3,
  kMinute = 4,
  kHour = 5,
  kDay = 6,
  kWeek = 7,
  kAuto = 8,
};

// The encoding that new construction settings and encoders start with.
Encoding DefaultEncoding();
void SetDefaultEncoding(Encoding enc);

// Process-wide switches for array and dict field values (off by default).
// Start-up turns them on from the environment; nothing else should flip
// them: a caller that needs another setting for its own conversions passes a
// `ValSettings` to those conversions instead.
bool EnableMixedArrayField();
void SetEnableMixedArrayField(bool on);
bool EnableDictField();
void SetEnableDictField(bool on);

// The two field-value switches as one per-call argument. Conversions take it
// by value with `ValSettings::Current()` as the default, so by default they
// read the process-wide switches on every call, and a caller can pass its own
// setting without touching the globals (and without racing other threads).
struct ValSettings {
  bool enable_mixed_array_field = false;
  bool enable_dict_field = false;

  // The process-wide switches as they are now.
  static ValSettings Current() {
    return ValSettings{EnableMixedArrayField(), EnableDictField()};
  }
  // The process-wide settings with dict values switched on.
  static ValSettings CurrentWithDict() {
    ValSettings s = Current();
    s.enable_dict_field = true;
    return s;
  }
};

}  // namespace quorvane::point
