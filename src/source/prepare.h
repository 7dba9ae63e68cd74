#pragma once

// The worker's check right before it starts a flow it was assigned: the
// source check with this node's TLS files, then what only this machine can
// prove: that a listen address can be bound now, and that cloud
// credentials can be found.
//
// Thread-safety: keeps no state; may run beside the flows of the worker.

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/model/model.h"
#include "src/source/platform.h"

namespace quorvane::source {

// Nil when the flow's source may start here; else the first failure, which
// names the class of failure only (bind and credential causes are
// dropped). Binds and releases sockets and asks the credential chains
// under `ctx`; returns ctx's error when it has ended by the time every
// check passed.
base::Error Prepare(const base::Context& ctx, const model::Flow& flow,
                    const Platform& platform);

}  // namespace quorvane::source
