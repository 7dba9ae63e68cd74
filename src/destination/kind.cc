/*
 * Resolves a destination's type string to its registry constant and answers the engine's questions
 * from it, with a fallback for types the registry lacks.
 */
#include "src/destination/kind.h"

#include <string>

#include "src/destination/error.h"
#include "src/destination/sender.h"

namespace quorvane::destination {
namespace {

bool EmptyConfig(const model::Destination& d) {
  // Null and `{}` both count as no settings; a non-null value that isn't an object does not.
  return d.config.is_null() || (d.config.is_object() && d.config.empty());
}

}  // namespace

const Kind* FindKind(std::string_view type) {
  for (const Kind* k : Kinds()) {
    if (k->row.type == type) return k;
  }
  return nullptr;
}

SendResult NotBuilt() {
  return SendResult{0, PermanentError(std::string(kFamilyMissing))};
}

int SendWindow(const model::Destination& d) {
  const Kind* k = FindKind(d.Kind());
  return k != nullptr ? k->send_window : 1;
}

bool NeedsSender(const model::Destination& d) {
  const Kind* k = FindKind(d.Kind());
  // An unknown kind yields true.
  return !(k != nullptr && k->shares_client && EmptyConfig(d));
}

}  // namespace quorvane::destination
