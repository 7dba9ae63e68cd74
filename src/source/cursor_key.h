#pragma once

// The durable cursor identity of a flow's source. The store keeps a
// source's resume position under this key, and the cluster hands the
// position from one worker to the next under it, so a change of anything
// that gives the position its meaning must change the key, and nothing else
// may.
//
// Thread-safety: pure.

#include <string>

#include "src/model/model.h"

namespace quorvane::source {

// The kind's cursor key (Kind::cursor_key) of the flow's settings; empty for
// a kind without a cursor. Reads only the flow's source.
std::string CursorKey(const model::Flow& flow);

}  // namespace quorvane::source
