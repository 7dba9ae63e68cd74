#pragma once

// The source kind `http_client`: an HTTP poller, paginated or not, with a
// durable cursor when paginated.

#include <string>

#include "src/source/kind.h"
#include "src/source/poll.h"

namespace quorvane::source::kinds {

base::Error HttpClientCheck(const model::ConfigMap& config);

base::Error HttpClientNumbers(const model::ConfigMap& config);

base::Error HttpClientSampleData(model::Batch& batch,
                                 const model::ConfigMap& config,
                                 const Platform& platform);

std::string HttpClientCursorKey(const model::ConfigMap& config);

// A walk of pages when "pagination" is set, else the body as it came.
base::Error HttpClientFetch(Adapter& adapter, const base::Context& ctx,
                            HttpClient& client);

inline constexpr Kind kHttpClient{
    .row =
        {
            .type = "http_client",
            .name = "HTTP Client",
            .group = kGroupNetwork,
            .signals = kSignalsLogging,
            .required = "url",
            .defaults = {Text("format", "json"), Int("interval_seconds", 30),
                         Text("pagination", "none")},
            .mode = kModePull,
        },
    .cursor_names_upstream = true,
    .check = &HttpClientCheck,
    .check_numbers = &HttpClientNumbers,
    .run = &PollHTTP,
    .sample_data = &HttpClientSampleData,
    .fetch = &HttpClientFetch,
    .cursor_key = &HttpClientCursorKey,
};

}  // namespace quorvane::source::kinds
