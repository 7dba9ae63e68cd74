#pragma once

// Fixed errors of the store that callers compare by identity.

#include <cstddef>
#include <string>
#include <string_view>

#include "src/base/error.h"

namespace quorvane::store {

inline constexpr base::ErrorSentinel ErrNotFound{"记录不存在"};
inline constexpr base::ErrorSentinel ErrConflict{
    "配置已被其他请求修改，请重新加载"};
inline constexpr base::ErrorSentinel ErrQueueFull{"持久队列容量不足"};
inline constexpr base::ErrorSentinel ErrBatchTooLarge{
    "单批输出超过队列容量，请增加容量并重新发布后重放"};
inline constexpr base::ErrorSentinel ErrClosed{"持久存储已关闭"};
// Batches of one enqueue whose journal record would pass its metadata limit.
inline constexpr base::ErrorSentinel ErrEnqueueTooLarge{
    "单次写入的批次过多，请拆分后重试"};

// Refusals of the configuration and audit operations.
inline constexpr size_t kMaxFlowTargets = 32;
inline constexpr base::ErrorSentinel ErrTooManyTargets{
    "每条数据流最多引用 32 个 Destination"};
inline constexpr base::ErrorSentinel ErrInvalidVersion{"无效的配置版本"};
inline constexpr base::ErrorSentinel ErrVersionConflict{"配置版本标识冲突"};
inline constexpr base::ErrorSentinel ErrFlowEnabled{"先停止数据流再删除"};
inline constexpr base::ErrorSentinel ErrFlowHasItems{
    "存在积压或失败记录，不能删除"};
inline constexpr base::ErrorSentinel ErrAuditOutcome{"操作记录结果无效"};

// "<prefix><cause text>" with `cause` reachable through Is, for the
// store's messages of the form "...：%w".
inline base::Error WrapPrefix(std::string_view prefix,
                              const base::Error& cause) {
  return base::Error::Wrap(std::string(prefix) + cause.message(), cause);
}

}  // namespace quorvane::store
