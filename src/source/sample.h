#pragma once

// Snapshot sampling: one read of a pull source with a throwaway adapter,
// returning the first batch it would have emitted. It reads no cursor,
// writes nothing and never paginates. (Live sampling of a running source is
// Manager::Sample.)
//
// Thread-safety: keeps no state between calls; calls may run at once.

#include <string_view>

#include "src/base/context.h"
#include "src/base/result.h"
#include "src/model/model.h"
#include "src/source/platform.h"

namespace quorvane::source {

inline constexpr base::ErrorSentinel ErrSampleNotGet{"试采样仅支持只读 GET"};
inline constexpr base::ErrorSentinel ErrSampleNotJson{"试样响应不是 JSON"};
inline constexpr base::ErrorSentinel ErrSampleManyJson{
    "试样响应包含多个 JSON 值"};
inline constexpr base::ErrorSentinel ErrSamplePath{"试样数据路径不存在"};
inline constexpr base::ErrorSentinel ErrSampleEmpty{"本次没有取得数据"};

// Meant for kinds of mode "pull"; any other kind gets one HTTP read of its
// `url`, which tells nothing about such a source. Errors of the read pass
// through unchanged.
base::Result<model::Batch> SnapshotSample(const base::Context& ctx,
                                          std::string_view kind,
                                          const model::ConfigMap& config,
                                          const Platform& platform);

}  // namespace quorvane::source
