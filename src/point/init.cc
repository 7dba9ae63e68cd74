#include "src/point/init.h"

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

void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    LoadEnvs();
    models::EnableUintSupport();
  });
}

}  // namespace quorvane::point
