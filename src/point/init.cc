#include "src/point/init.h"

#include <malloc.h>

#include <cstdlib>
#include <mutex>

#include "src/models/points.h"
#include "src/point/encoding.h"
#include "src/point/settings.h"

namespace quorvane::point {

void LoadEnvs() {
  if (const char* v = std::getenv(kEnvDefaultEncoding); v != nullptr) {
    SetDefaultEncoding(EncodingStr(v));
  }
  if (std::getenv(kEnvEnableMixedArrayField) != nullptr) {
    SetEnableMixedArrayField(true);
  }
  if (std::getenv(kEnvEnableDictField) != nullptr) SetEnableDictField(true);
}

void KeepFreedHeap() {
  // Decoding builds a batch of points block by block and frees it whole
  // once the batch is sent. By default the allocator hands the freed top of
  // the heap back to the system and the next batch faults every page in
  // again, which costs more than the decoding; up to this much stays for
  // the next batch instead. Blocks this large or larger still get their own
  // mapping, returned when freed.
  constexpr int kKeep = 256 << 20;
  constexpr int kOwnMapping = 32 << 20;
  mallopt(M_TRIM_THRESHOLD, kKeep);
  mallopt(M_MMAP_THRESHOLD, kOwnMapping);
}

void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    LoadEnvs();
    models::EnableUintSupport();
    KeepFreedHeap();
  });
}

}  // namespace quorvane::point
