#pragma once

// Fixed errors of the store that callers compare by identity.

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

// "<prefix><cause text>" with `cause` reachable through Is, for the
// store's messages of the form "...：%w".
inline base::Error WrapPrefix(std::string_view prefix,
                              const base::Error& cause) {
  return base::Error::Wrap(std::string(prefix) + cause.message(), cause);
}

}  // namespace quorvane::store
