#pragma once

// Snapshot sampling: one read of a pull source with a throwaway adapter,
// returning the first batch it would have emitted. It reads no cursor,
// writes nothing and never paginates. (Live sampling of a running source is
// Manager::Sample.)
//
// Thread-safety: keeps no state between calls; calls may run at once.

#include <functional>
#include <string_view>

#include "src/base/context.h"
#include "src/base/result.h"
#include "src/model/model.h"
#include "src/source/platform.h"

namespace quorvane::source {

class Adapter;

inline constexpr base::ErrorSentinel ErrSampleNotGet{"试采样仅支持只读 GET"};
inline constexpr base::ErrorSentinel ErrSampleNotJson{"试样响应不是 JSON"};
inline constexpr base::ErrorSentinel ErrSampleManyJson{
    "试样响应包含多个 JSON 值"};
inline constexpr base::ErrorSentinel ErrSamplePath{"试样数据路径不存在"};
inline constexpr base::ErrorSentinel ErrSampleEmpty{"本次没有取得数据"};
// The platform lacks the reader a kind's snapshot needs.
inline constexpr base::ErrorSentinel ErrNoReader{
    "no poller for this kind on this node"};

// The one read of a snapshot sample, as a kind's hook (Kind::sample) does
// it: the throwaway adapter's emit captures the first batch and ends
// `ctx`; a reader that forms its batch itself hands it to `keep`.
struct SnapshotRead {
  Adapter& adapter;
  const base::Context& ctx;
  const Platform& platform;
  std::function<void(model::Batch)> keep;
};

class HttpClient;

// Runs `read_with` with the adapter's HTTP client (its error returned
// first) and closes the client's idle connections after it.
base::Error ReadWithClient(
    SnapshotRead& read,
    const std::function<base::Error(HttpClient& client)>& read_with);
// The read of a kind without its own: one poll of the HTTP poller
// (`fetch`) with the adapter's client.
base::Error FetchOnce(SnapshotRead& read);
// The read of the database pollers: one run of `poll_db`, which ends at its
// first emit.
base::Error PollDatabaseOnce(SnapshotRead& read);

// Meant for kinds of mode "pull"; the read is the kind's (Kind::sample), and
// any kind without one gets one HTTP read of its `url`, which tells nothing
// about a kind of another mode. The kind may reshape the captured data
// (Kind::sample_data). Errors of the read pass through unchanged.
base::Result<model::Batch> SnapshotSample(const base::Context& ctx,
                                          std::string_view kind,
                                          const model::ConfigMap& config,
                                          const Platform& platform);

}  // namespace quorvane::source
