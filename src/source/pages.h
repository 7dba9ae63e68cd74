#pragma once

// The paginated walk of an `http_client` source: each page one batch whose
// NextCursor (the JSON of the position after it) the store commits with
// it, so a restart resumes after the last durable page. At most
// "max_pages" pages a poll; a finished walk stops or starts again as
// "pagination_end" says.
//
// Thread-safety: every call works on its own adapter and client.

#include <string>
#include <string_view>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/result.h"
#include "src/source/platform.h"

namespace quorvane::source {

class Adapter;

inline constexpr base::ErrorSentinel ErrPageCrossOrigin{
    "HTTP 分页跨域或包含凭证，已拒绝"};
inline constexpr base::ErrorSentinel ErrPageCursorRepeated{
    "HTTP 下一页游标重复，已停止"};
inline constexpr base::ErrorSentinel ErrPageLoop{"HTTP 分页循环，已停止"};
inline constexpr base::ErrorSentinel ErrPageProgress{"HTTP 持久游标格式无效"};

// `next` resolved against `base`, refused unless it keeps the base's
// scheme and host (letter case aside) and has neither user information
// nor a fragment; the resolved address in its normal form.
base::Result<std::string> SameOrigin(std::string_view base,
                                     std::string_view next);

// One poll of a paginated source: from the stored position, page after
// page until the walk ends, a page fails or "max_pages" were emitted.
base::Error FetchPages(Adapter& adapter, const base::Context& ctx,
                       HttpClient& client);

// The start address of page and offset modes: the page and size
// parameters set, the query re-encoded in name order.
base::Result<std::string> StartAddress(const model::ConfigMap& config);

}  // namespace quorvane::source
