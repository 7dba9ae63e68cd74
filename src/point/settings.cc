/*
 * Holds three process-wide settings in separate atomics, each behind a getter and a setter.
 * Relaxed ordering keeps each access whole but orders nothing around it, so reading two settings
 * in a row may mix states from before and after a concurrent change.
 */
#include "src/point/settings.h"

#include <atomic>

namespace quorvane::point {
namespace {

// Constant-initialised, so they are usable from any start-up code.
constinit std::atomic<int32_t> default_encoding{
    static_cast<int32_t>(Encoding::kLineProtocol)};
constinit std::atomic<bool> enable_mixed_array_field{false};
constinit std::atomic<bool> enable_dict_field{false};

}  // namespace

Encoding DefaultEncoding() {
  return static_cast<Encoding>(
      default_encoding.load(std::memory_order_relaxed));
}

void SetDefaultEncoding(Encoding enc) {
  // Stored as the enumerator's number, unchecked; the getter casts it straight back.
  default_encoding.store(static_cast<int32_t>(enc), std::memory_order_relaxed);
}

bool EnableMixedArrayField() {
  return enable_mixed_array_field.load(std::memory_order_relaxed);
}

void SetEnableMixedArrayField(bool on) {
  enable_mixed_array_field.store(on, std::memory_order_relaxed);
}

bool EnableDictField() {
  return enable_dict_field.load(std::memory_order_relaxed);
}

void SetEnableDictField(bool on) {
  enable_dict_field.store(on, std::memory_order_relaxed);
}

}  // namespace quorvane::point
