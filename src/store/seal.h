#pragma once

// Sealing without authenticated data, for the records the store keeps
// sealed in memory (destinations, drafts, versions) and the checkpoint: a
// model record is sealed as its JSON.
//
// Thread-safety: pure functions over an immutable `Aead`.

#include <string>
#include <string_view>

#include "src/base/result.h"
#include "src/model/json.h"
#include "src/store/aead.h"

namespace quorvane::store {

inline base::Result<std::string> Seal(const Aead& aead,
                                      std::string_view plain) {
  return aead.Encrypt(plain, {});
}

inline base::Result<std::string> Unseal(const Aead& aead,
                                        std::string_view blob) {
  return aead.Decrypt(blob, {});
}

template <typename T>
base::Result<std::string> SealValue(const Aead& aead, const T& value) {
  QV_ASSIGN_OR_RETURN(std::string json, model::MarshalJson(value));
  return Seal(aead, json);
}

template <typename T>
base::Error OpenValue(const Aead& aead, std::string_view blob, T* out) {
  QV_ASSIGN_OR_RETURN(std::string json, Unseal(aead, blob));
  QV_ASSIGN_OR_RETURN(*out, model::UnmarshalJson<T>(json));
  return {};
}

}  // namespace quorvane::store
