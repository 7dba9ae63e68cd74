/*
 * Looks a member up by exact key first, so an earlier member differing only in case cannot shadow
 * it.
 */
#include "src/base/json/find.h"

namespace quorvane::base::json {

const Value* FindFold(const Value& obj, std::string_view key) {
  if (const Value* v = obj.Find(key)) return v;
  if (!obj.is_object()) return nullptr;
  for (const auto& [k, v] : obj.object()) {
    if (EqualFoldASCII(k, key)) return &v;
  }
  return nullptr;
}

}  // namespace quorvane::base::json
