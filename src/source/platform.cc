/*
 * Looks up environment variables through the injected function or else the process, unset reading
 * as empty.
 */
#include "src/source/platform.h"

#include <cstdlib>

namespace quorvane::source {

std::string Platform::Getenv(const std::string& name) const {
  if (getenv) return getenv(name);
  const char* v = std::getenv(name.c_str());
  return v == nullptr ? std::string() : std::string(v);
}

}  // namespace quorvane::source
