/*
 * Exposes a linked-in byte array as text; the view takes an explicit size, so no terminating zero
 * is needed.
 */
#include "src/web/openapi.h"

#include <cstddef>

extern const unsigned char quorvane_openapi_yaml[];
extern const std::size_t quorvane_openapi_yaml_size;

namespace quorvane::web {

std::string_view OpenApiDefinition() {
  return std::string_view(reinterpret_cast<const char*>(quorvane_openapi_yaml),
                          quorvane_openapi_yaml_size);
}

}  // namespace quorvane::web
