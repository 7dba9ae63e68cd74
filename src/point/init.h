#pragma once

// Start-up of the point package: the process-wide settings read from the
// environment, the unsigned-integer switch of the line-protocol parser, and
// the allocator's handling of freed heap.
//
// Thread-safety: `Init` may be called from any thread, any number of times;
// only the first call does anything. `LoadEnvs` writes the process-wide
// settings and is meant for `Init` alone.

namespace quorvane::point {

inline constexpr char kEnvDefaultEncoding[] = "ENV_DEFAULT_ENCODING";
inline constexpr char kEnvEnableMixedArrayField[] =
    "ENV_ENABLE_MIXED_ARRAY_FIELD";
inline constexpr char kEnvEnableDictField[] = "ENV_ENABLE_DICT_FIELD";

// Reads the three variables into the process-wide settings: the default
// encoding when ENV_DEFAULT_ENCODING exists (`EncodingStr` of its value),
// and each switch on when its variable exists, whatever its value.
void LoadEnvs();

// Tunes the process's allocator for batch decoding: freed heap is kept for
// the next batch (up to 256 MiB) rather than returned to the system at
// once. Meant for `Init` alone.
void KeepFreedHeap();

// The package's start-up step, run once before any point is built:
// `LoadEnvs`, then unsigned integers on in the line-protocol parser, then
// `KeepFreedHeap`. Later
// calls, and later changes of the environment, have no effect.
void Init();

}  // namespace quorvane::point
