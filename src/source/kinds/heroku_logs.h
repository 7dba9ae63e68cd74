#pragma once

// The source kind `heroku_logs`: octet-counted log frames a log drain posts.

#include "src/source/kind.h"

namespace quorvane::source::kinds {

inline constexpr base::ErrorSentinel ErrLogplexLengthMissing{
    "Logplex 帧长度缺失"};
inline constexpr base::ErrorSentinel ErrLogplexLengthInvalid{
    "Logplex 帧长度无效"};

PushResult HerokuLogsPush(PushCall& call);

inline constexpr Kind kHerokuLogs{
    .row =
        {
            .type = "heroku_logs",
            .name = "Heroku Logplex",
            .group = kGroupCloud,
            .signals = kSignalsLogging,
            .required = "token",
            .mode = kModePush,
        },
    .push = &HerokuLogsPush,
};

}  // namespace quorvane::source::kinds
