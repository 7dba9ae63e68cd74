#pragma once

// The catalogue of destination kinds: the rows of the registry (kind.h), in
// the order the console lists them. Validation looks kinds up here (unknown
// kinds, required keys, accepted signals); the sender core checks a
// branch's category against its kind's signals.
//
// The defaults are what the console pre-fills for a new destination; no
// delivery code reads them from here (each sender has its own built-in
// value for an absent optional key).
//
// Thread-safety: the catalogue is built on first use (thread-safe) and never
// changes afterwards; read it from any thread.

#include <span>
#include <string>
#include <string_view>

#include "src/kind/catalogue.h"

namespace quorvane::destination {

// One kind as described: type, name, group, signals ({"*"}: every
// category), required keys, defaults (an object) and docs.
using Descriptor = kind::Descriptor;

// Every kind, in the console's order.
std::span<const Descriptor> Catalog();

// The row of `kind` (compared exactly, case-sensitive), or nullptr.
const Descriptor* Lookup(std::string_view kind);

// True when the kind accepts points of `category`: its signals hold the
// name exactly, or hold "*".
bool AcceptsCategory(const Descriptor& d, std::string_view category);

// The catalogue as the console receives it: a JSON array of objects with
// the members type, name, group, signals, required, defaults and docs, in
// this order, none omitted.
std::string CatalogJSON();

}  // namespace quorvane::destination
