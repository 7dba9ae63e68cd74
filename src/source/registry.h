#pragma once

// The catalogue of source kinds: one `Descriptor` per kind, in the order the
// console lists them. The mode of a kind decides how the source manager runs
// it, which kinds the cluster treats as exclusive and how diagnostics probe
// it.
//
// Thread-safety: the registry is built on first use and read-only after;
// lookups take no lock.

#include <string>
#include <string_view>
#include <vector>

#include "src/base/json/value.h"
#include "src/base/json_writer.h"

namespace quorvane::source {

// Modes of intake.
inline constexpr std::string_view kModePush = "push";
inline constexpr std::string_view kModePull = "pull";
inline constexpr std::string_view kModeConsume = "consume";
inline constexpr std::string_view kModeListen = "listen";
inline constexpr std::string_view kModeSubscribe = "subscribe";

// One source kind. Served to the console as JSON (WriteJson).
struct Descriptor {
  std::string type{};
  std::string name{};
  std::string group{};  // a display label
  std::string mode{};   // one of the kMode* texts; empty for an unknown kind
  std::vector<std::string> signals{};   // point category names; never empty
  std::vector<std::string> required{};  // keys that must be set; may be empty
  // What the console pre-fills: an object (never merged into stored
  // configuration).
  base::json::Value defaults = base::json::Value::MakeObject();
  std::string docs{};

  bool operator==(const Descriptor&) const = default;
};

// Every kind, in catalogue order.
const std::vector<Descriptor>& Registry();

// The kind with exactly this key (case-sensitive), or an empty descriptor
// (every field empty) when there is none.
const Descriptor& Lookup(std::string_view type);

// {"type","name","group","mode","signals","required","defaults","docs"};
// `required` and `defaults` are written as [] and {} when empty.
void WriteJson(base::JsonWriter& w, const Descriptor& d);

}  // namespace quorvane::source
