#pragma once

// The HTTP poller of the pull kinds: one client per run, one poll at once
// and then every "interval_seconds", each poll one request (or a walk of
// pages, pages.h) whose answer becomes batches through the adapter. The
// kind's `fetch` hook shapes what a poll emits; without one the body goes
// out as it came (Raw).
//
// fetch_body is the one request of every pull source over HTTP: the
// source's method, headers and credentials, no redirect followed, only a
// 2xx answer passes, the body read as a pushed body is (gzip, 32 MiB).
//
// Thread-safety: every call works on its own adapter and client.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/json/value.h"
#include "src/base/result.h"
#include "src/model/model.h"
#include "src/point/point.h"
#include "src/point/val.h"
#include "src/source/platform.h"

namespace quorvane::source {

class Adapter;

inline constexpr base::ErrorSentinel ErrRemoteConnect{"远端 HTTP 连接失败"};
inline constexpr base::ErrorSentinel ErrNoServerMetrics{"未收到服务指标"};
inline constexpr base::ErrorSentinel ErrJsonPathInvalid{"HTTP JSON 路径无效"};
inline constexpr base::ErrorSentinel ErrJsonPathMissing{"HTTP JSON 路径不存在"};

// The client of a poller on this node: TLS from the source's settings, no
// proxy, 30 s per request, redirects answered rather than followed.
base::Result<std::unique_ptr<HttpClient>> NewPollClient(
    const model::ConfigMap& config);

// Polls until `ctx` ends (its error) or a poll fails (that poll's error).
base::Error PollHTTP(Adapter& adapter, const base::Context& ctx);

// The ticker of every poller: runs `poll` at once and then every
// "interval_seconds" of the source (at least 1) until `ctx` ends (its
// error) or a poll fails (that poll's error). A poll that outlasts the
// period starts the next one at once; the ticks it missed are dropped.
base::Error PollEvery(Adapter& adapter, const base::Context& ctx,
                      const std::function<base::Error()>& poll);

// The database statistics poller of the flow's kind (its run hook), as
// the node's platform hands it to snapshot sampling.
base::Error PollDB(Adapter& adapter, const base::Context& ctx);

// One poll: the kind's `fetch`, else FetchRaw.
base::Error Fetch(Adapter& adapter, const base::Context& ctx,
                  HttpClient& client);

// One request of the source's "url", its body emitted through Raw.
base::Error FetchRaw(Adapter& adapter, const base::Context& ctx,
                     HttpClient& client);

// One request of `url` with the source's method, headers and credentials.
base::Result<HttpBody> FetchBody(Adapter& adapter, const base::Context& ctx,
                                 HttpClient& client, std::string_view url);

// A "headers" value as it goes out: strings unchanged, booleans as
// true/false, whole numbers in decimal (an id of 1e6 stays 1000000), other
// numbers in their shortest form.
std::string HeaderText(const base::json::Value& value);

// RFC 6901 look-up in a decoded document: an empty pointer is the value,
// a missing last member gives null; an index outside an array fails with
// ErrJsonPathInvalid, a step into anything but an object or array with
// ErrJsonPathMissing.
base::Result<base::json::Value> JsonPath(const base::json::Value& value,
                                         std::string_view pointer);

// The one point of a status page: measurement `kind`, the fields, the
// current time; no field at all fails with ErrNoServerMetrics.
base::Result<point::Point> StatusPoint(std::string_view kind,
                                       const point::Dict& fields);

}  // namespace quorvane::source

namespace quorvane::source {

// One poll of a status kind: one request of "url", its body read by
// `fields`, the one point (StatusPoint) emitted under "metric".
base::Error FetchStatus(Adapter& adapter, const base::Context& ctx,
                        HttpClient& client,
                        base::Result<point::Dict> (*fields)(std::string_view));

}  // namespace quorvane::source
