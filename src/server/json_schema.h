#pragma once

// A JSON Schema validator for the subset the management API definition
// uses: "type" (one name), "properties", "required", "additionalProperties"
// (false, true or a schema), "items", "enum", "minimum", "maximum" and
// "$ref" into the document's own "$defs". The definition's "nullable":
// true also admits null. Every other keyword (descriptions, formats,
// readOnly) is not a constraint.
//
// Thread-safety: Validate is a pure function of its arguments.

#include <string>

#include "src/base/error.h"
#include "src/base/json/value.h"

namespace quorvane::server {

// Nil when `value` satisfies `schema`, whose "$defs" hold the schemas that
// "#/$defs/<name>" references name. A reference that does not resolve is
// an error too, as is nesting past 64 levels.
base::Error ValidateSchema(const base::json::Value& schema,
                           const base::json::Value& value);

// Nil when every "$ref" in `schema` names one of its "$defs".
base::Error CheckSchemaRefs(const base::json::Value& schema);

}  // namespace quorvane::server
