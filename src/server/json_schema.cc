/*
 * Checks a JSON value against a schema by recursing through both together, and separately checks
 * that a schema's references resolve. Check resolves a reference, tests the value itself, then
 * descends into array items and object members, carrying a path for its messages and stopping at
 * the first error. Refs walks the schema alone. Both look definitions up in the same root and
 * share one depth limit.
 */
#include "src/server/json_schema.h"

#include <cmath>
#include <string_view>

namespace quorvane::server {

namespace {

using base::json::Kind;
using base::json::Value;

// The root is at depth 0 and the test is depth > 64, so a value 64 levels down is still checked
// and one at 65 is an error. This bounds the recursion for both walks.
constexpr int kMaxDepth = 64;
constexpr std::string_view kDefsPrefix = "#/$defs/";

struct Validator {
  const Value& root;

  // Returns the schema to apply, or null when its "$ref" does not resolve. For "#/$defs/Flow" the
  // 8-character prefix is cut off and "Flow" is looked up; the whole remainder is one name,
  // slashes included. The target replaces the referring schema, so keywords beside "$ref" take no
  // part.
  const Value* Resolve(const Value& schema) const {
    const Value* ref = schema.Find("$ref");
    if (ref == nullptr) return &schema;
    if (!ref->is_string()) return nullptr;
    std::string_view r = ref->string_value();
    if (r.substr(0, kDefsPrefix.size()) != kDefsPrefix) return nullptr;
    const Value* defs = root.Find("$defs");
    if (defs == nullptr || !defs->is_object()) return nullptr;
    return defs->Find(r.substr(kDefsPrefix.size()));
  }

  static std::string At(const std::string& path) {
    return path.empty() ? std::string("arguments") : path;
  }

  static bool TypeMatches(std::string_view type, const Value& v) {
    if (type == "object") return v.is_object();
    if (type == "array") return v.is_array();
    if (type == "string") return v.is_string();
    if (type == "boolean") return v.is_bool();
    if (type == "null") return v.is_null();
    if (type == "number") return v.is_number();
    // A double of 3.0 counts as an integer and 3.5 does not. The isfinite test is needed because
    // an infinity equals its own truncation.
    if (type == "integer") {
      if (v.kind() == Kind::kInt64 || v.kind() == Kind::kUint64) return true;
      if (v.kind() != Kind::kDouble) return false;
      const double d = v.double_value();
      return std::isfinite(d) && d == std::trunc(d);
    }
    // A type name not listed above matches no value.
    return false;
  }

  base::Error Check(const Value& schema_in, const Value& v,
                    const std::string& path, int depth) const {
    if (depth > kMaxDepth) {
      return base::Error::New(At(path) + ": nested too deeply");
    }
    const Value* schema = Resolve(schema_in);
    if (schema == nullptr) {
      return base::Error::New(At(path) + ": unresolved schema reference");
    }
    if (schema->is_bool()) {
      if (schema->bool_value()) return base::Error();
      return base::Error::New(At(path) + ": not allowed");
    }
    // A schema that is neither a boolean nor an object sets no constraint.
    if (!schema->is_object()) return base::Error();
    // Tested ahead of "type" and "enum", which could otherwise reject the null.
    const Value* nullable = schema->Find("nullable");
    if (v.is_null() && nullable != nullptr && nullable->is_bool() &&
        nullable->bool_value()) {
      return base::Error();
    }
    if (const Value* type = schema->Find("type");
        type != nullptr && type->is_string() &&
        !TypeMatches(type->string_value(), v)) {
      return base::Error::New(At(path) + ": want " + type->string_value() +
                              ", got " +
                              std::string(base::json::KindName(v.kind())));
    }
    if (const Value* e = schema->Find("enum"); e != nullptr && e->is_array()) {
      bool found = false;
      for (const Value& option : e->array()) found = found || option == v;
      if (!found) return base::Error::New(At(path) + ": not one of the allowed values");
    }
    if (v.is_number()) {
      // Both limits are inclusive: with a minimum of 1, the value 1 passes.
      const double d = v.AsDouble();
      if (const Value* m = schema->Find("minimum");
          m != nullptr && m->is_number() && d < m->AsDouble()) {
        return base::Error::New(At(path) + ": below the minimum " +
                                m->NumberText());
      }
      if (const Value* m = schema->Find("maximum");
          m != nullptr && m->is_number() && d > m->AsDouble()) {
        return base::Error::New(At(path) + ": above the maximum " +
                                m->NumberText());
      }
    }
    if (v.is_array()) {
      if (const Value* items = schema->Find("items")) {
        size_t i = 0;
        // Paths come out like tags[2].name. At the root, where the path is empty, the first
        // element is arguments[0].
        for (const Value& e : v.array()) {
          QV_RETURN_IF_ERROR(
              Check(*items, e, At(path) + "[" + std::to_string(i++) + "]",
                    depth + 1));
        }
      }
    }
    if (v.is_object()) {
      const Value* props = schema->Find("properties");
      // Checked before the members, so a missing property is reported ahead of a bad one.
      if (const Value* req = schema->Find("required");
          req != nullptr && req->is_array()) {
        for (const Value& name : req->array()) {
          if (name.is_string() && v.Find(name.string_value()) == nullptr) {
            return base::Error::New(At(path) + ": missing property \"" +
                                    name.string_value() + "\"");
          }
        }
      }
      // Consulted only for members that "properties" does not list. When it is absent, such
      // members are accepted unchecked.
      const Value* additional = schema->Find("additionalProperties");
      for (const auto& [key, member] : v.object()) {
        const std::string sub =
            path.empty() ? key : path + "." + key;
        const Value* prop = props != nullptr && props->is_object()
                                ? props->Find(key)
                                : nullptr;
        if (prop != nullptr) {
          QV_RETURN_IF_ERROR(Check(*prop, member, sub, depth + 1));
        } else if (additional != nullptr) {
          if (additional->is_bool() && !additional->bool_value()) {
            return base::Error::New(At(path) + ": unexpected property \"" +
                                    key + "\"");
          }
          if (additional->is_object()) {
            QV_RETURN_IF_ERROR(Check(*additional, member, sub, depth + 1));
          }
        }
      }
    }
    return base::Error();
  }

  // Visits every member, "$defs" included, so a broken reference is found even in a definition
  // nothing uses. It does not step from a reference into its target, so a definition that refers
  // to itself does not loop.
  base::Error Refs(const Value& v, int depth) const {
    if (depth > kMaxDepth) return base::Error::New("schema nested too deeply");
    if (v.is_array()) {
      for (const Value& e : v.array()) QV_RETURN_IF_ERROR(Refs(e, depth + 1));
    } else if (v.is_object()) {
      if (const Value* ref = v.Find("$ref"); ref != nullptr) {
        if (Resolve(v) == nullptr) {
          return base::Error::New(
              "unresolved reference " +
              (ref->is_string() ? ref->string_value() : std::string("?")));
        }
      }
      for (const auto& [key, member] : v.object()) {
        QV_RETURN_IF_ERROR(Refs(member, depth + 1));
      }
    }
    return base::Error();
  }
};

}  // namespace

base::Error ValidateSchema(const Value& schema, const Value& value) {
  // The schema serves both as the root for "$defs" lookups and as the first schema applied. The
  // empty path is what At turns into "arguments".
  return Validator{schema}.Check(schema, value, "", 0);
}

base::Error CheckSchemaRefs(const Value& schema) {
  return Validator{schema}.Refs(schema, 0);
}

}  // namespace quorvane::server
