#pragma once

// The management API definition (openapi.yaml: OpenAPI 3.0.3 written as
// JSON, which is valid YAML), built into the program.

#include <string_view>

namespace quorvane::web {

// The definition's bytes, as in the source tree.
std::string_view OpenApiDefinition();

// The content type the definition is served with.
inline constexpr std::string_view kOpenApiContentType =
    "application/yaml; charset=utf-8";

}  // namespace quorvane::web
