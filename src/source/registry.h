#pragma once

// The catalogue of source kinds: one row per kind (kind.h), each in its own
// file under kinds/, listed once in registry.cc in the order the console
// shows them, with unique types checked at compile time. `Descriptor` is a
// row as the console gets it. The mode of a kind decides how the source
// manager runs it, which kinds the cluster treats as exclusive and how
// diagnostics probe it.
//
// Thread-safety: the rows are constants and the descriptors are built on
// first use and read-only after; lookups take no lock.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/json_writer.h"
#include "src/kind/catalogue.h"
#include "src/model/model.h"
#include "src/source/kind.h"

namespace quorvane::source {

// One source kind as the console gets it.
using Descriptor = kind::Descriptor;

// Every kind, in catalogue order.
std::span<const Descriptor> Registry();

// The kind with exactly this key (case-sensitive), or an empty descriptor
// (every field empty) when there is none.
const Descriptor& Lookup(std::string_view type);

// Every row, in catalogue order.
std::span<const Kind* const> Kinds();

// The row with exactly this type (case-sensitive), or an empty row (no
// type, no mode, no hooks) when there is none.
const Kind& KindOf(std::string_view type);

// Whether the flow's source runs as one leased task in the cluster rather
// than on every eligible worker: pull, subscribe and consume kinds, except
// the consumers whose upstream spreads its input over every member.
bool Exclusive(const model::Flow& flow);

// The flow's cursor key when it names its upstream beyond the upstream
// settings (Kind::cursor_names_upstream), else "".
std::string UpstreamCursor(const model::Flow& flow);

// {"type","name","group","mode","signals","required","defaults","docs"};
// `required` and `defaults` are written as [] and {} when empty.
void WriteJson(base::JsonWriter& w, const Descriptor& d);

}  // namespace quorvane::source
