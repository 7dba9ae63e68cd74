#include "src/cmd/quorvane/startup/startup.h"

#include <mutex>

#include "src/base/result.h"
#include "src/logger/logger.h"
#include "src/point/init.h"
#include "src/ptinput/funcs/funcs.h"

namespace quorvane::cmd::quorvane::startup {

base::Error Init() {
  static std::once_flag once;
  static base::Error* result = nullptr;
  std::call_once(once, [] {
    result = new base::Error([]() -> base::Error {
      // Before any point is built: the settings every point takes.
      point::Init();
      // The root logger exists before any package takes its named logger.
      QV_RETURN_IF_ERROR(logger::Init());
      return ptinput::funcs::InitFuncs();
    }());
  });
  return *result;
}

}  // namespace quorvane::cmd::quorvane::startup
