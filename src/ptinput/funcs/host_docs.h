/*
 * Supplies the reference pages of the script built-ins as Markdown text fixed at compile time,
 * with no code to run. Each built-in has a Zh and an En constant that share one heading anchor,
 * one prototype and one example, so a change to a signature or a default has to be made in both. A
 * page starts with its heading at the first byte and ends with a newline after the closing code
 * fence. The texts are raw string literals, which end at the first closing parenthesis followed
 * directly by a double quote, so a page cannot contain that pair.
 */
#pragma once

// Documentation pages of the built-ins outside the delivery side's table,
// Chinese and English, for the documentation tables.

#include <string_view>

namespace quorvane::ptinput::funcs::docs {

// The bucket name has to be a string literal, and `on_interval` and `on_count` may not both be
// zero or less; AggFuncsTest holds the exact errors for these rules, which the page leaves out.
inline constexpr std::string_view kAggCreateZh = R"(### `agg_create()` {#fn-agg-create}

函数原型：`fn agg_create(bucket: str, on_interval: str = "60s", on_count: int = 0, keep_value: bool = false, const_tags: map[string]string = nil, category: str = "M")`

函数说明：创建一个指标聚合桶（每个类别与桶名只创建一次），按 `on_interval` 周期或每 `on_count` 次添加输出聚合后的数据点；`keep_value` 为 true 时输出后保留数值；`const_tags` 中的字符串值作为常量标签加入。所在主机未提供聚合桶时不做任何事。

示例：

```python
agg_create("cpu_agg", on_interval = "30s")
```
)";

// An entry of `const_tags` whose value is not a str is dropped without an error: {'k': 'c', 'n':
// 1} yields the tag k alone.
inline constexpr std::string_view kAggCreateEn = R"(### `agg_create()` {#fn-agg-create}

Prototype: `fn agg_create(bucket: str, on_interval: str = "60s", on_count: int = 0, keep_value: bool = false, const_tags: map[string]string = nil, category: str = "M")`

Description: Creates an aggregation bucket (once per category and bucket name) that emits its aggregated points every `on_interval`, or after every `on_count` additions; `keep_value` keeps the values after an emission; the str values of `const_tags` become constant tags. Does nothing where the host supplies no aggregation buckets.

Example:

```python
agg_create("cpu_agg", on_interval = "30s")
```
)";

// A sum comes out as a float even for int input: adding the int 2 gives float(2).
inline constexpr std::string_view kAggMetricZh = R"(### `agg_metric()` {#fn-agg-metric}

函数原型：`fn agg_metric(bucket: str, new_field: str, agg_fn: str, agg_by: []string, agg_field: str, category: str = "M")`

函数说明：把字段 `agg_field` 的值按 `agg_fn`（set、sum、avg、min、max）聚合到桶 `bucket` 的字段 `new_field` 中，按 `agg_by` 所列的标签值分组。分组字段缺失或不是字符串时不做任何事。

示例：

```python
agg_metric("cpu_agg", "usage_avg", "avg", ["host"], "usage")
```
)";

// `agg_by` has to be a non-empty list of string literals. Breaking that is an error, whereas a
// listed key with an unsuitable value in the record only skips the addition.
inline constexpr std::string_view kAggMetricEn = R"(### `agg_metric()` {#fn-agg-metric}

Prototype: `fn agg_metric(bucket: str, new_field: str, agg_fn: str, agg_by: []string, agg_field: str, category: str = "M")`

Description: Adds the value of `agg_field` to the field `new_field` of the bucket `bucket` with the aggregate `agg_fn` (set, sum, avg, min, max), grouped by the values of the keys that `agg_by` lists. A grouping key that is absent or not a str makes the call do nothing.

Example:

```python
agg_metric("cpu_agg", "usage_avg", "avg", ["host"], "usage")
```
)";

// Since values come back as text, an int 12 stored by `cache_set()` is read here as the str 12.
inline constexpr std::string_view kCacheGetZh = R"(### `cache_get()` {#fn-cache-get}

函数原型：`fn cache_get(key: str) nil|str`

函数说明：读取缓存中 `key` 的值；值以字符串返回，不存在、已过期或没有缓存时返回 nil。

示例：

```python
a = cache_get("a")
```
)";

inline constexpr std::string_view kCacheGetEn = R"(### `cache_get()` {#fn-cache-get}

Prototype: `fn cache_get(key: str) nil|str`

Description: Reads the cached value of `key`, as a str; nil when it is absent, expired, or where there is no cache.

Example:

```python
a = cache_get("a")
```
)";

// Leaving `exp` out and passing nil differ: the first takes the default of 100 seconds, the second
// stops the script with a type error.
inline constexpr std::string_view kCacheSetZh = R"(### `cache_set()` {#fn-cache-set}

函数原型：`fn cache_set(key: str, value: any, exp: int = 100) nil`

函数说明：把 `value` 存入缓存，`exp` 秒后过期；`exp` 不大于 0 时不存储。列表与映射以 JSON 文本存储。

示例：

```python
cache_set("a", "1", 60)
```
)";

inline constexpr std::string_view kCacheSetEn = R"(### `cache_set()` {#fn-cache-set}

Prototype: `fn cache_set(key: str, value: any, exp: int = 100) nil`

Description: Stores `value` in the cache for `exp` seconds; an `exp` of zero or less stores nothing. Lists and maps are kept as their JSON text.

Example:

```python
cache_set("a", "1", 60)
```
)";

// The province field takes its value from the `region` member of the database record.
inline constexpr std::string_view kGeoIPZh = R"(### `geoip()` {#fn-geoip}

函数原型：`fn geoip(ip: str, prefix: str = "")`

函数说明：在 IP 库中查找 `ip` 的地理信息，写出字段 city、province、country 与 isp（可加前缀 `prefix`）。所在主机未提供 IP 库时不写任何字段。

示例：

```python
geoip(client_ip, "ip_")
```
)";

// The prefix is joined without a separator, so "ip_" gives ip_city and has to bring its own
// underscore.
inline constexpr std::string_view kGeoIPEn = R"(### `geoip()` {#fn-geoip}

Prototype: `fn geoip(ip: str, prefix: str = "")`

Description: Looks `ip` up in the IP database and writes the fields city, province, country and isp (with `prefix` before their names). Writes nothing where the host supplies no IP database.

Example:

```python
geoip(client_ip, "ip_")
```
)";

// The 10 redirects and 10 seconds quoted here are kMaxRedirects and kCallTimeout in
// http_request.cc; a change there has to reach both language pages.
inline constexpr std::string_view kHTTPRequestZh = R"(### `http_request()` {#fn-http-request}

函数原型：`fn http_request(method: str, url: str, headers: map = nil, body: any = nil, prefix: str = "") map|nil`

函数说明：发送 HTTP 请求并返回 `{"status_code": 状态码, "body": 响应体}`。目标地址须通过请求过滤（默认拒绝内网、回环与链路本地地址），重定向最多 10 次且每一跳都经过过滤，整个请求最长 10 秒；失败时返回 nil。

示例：

```python
resp = http_request("GET", "http://example.com/status")
```
)";

// The default refusal described here corresponds to HTTPRequestSettings with both lists empty and
// `block_internal` true.
inline constexpr std::string_view kHTTPRequestEn = R"(### `http_request()` {#fn-http-request}

Prototype: `fn http_request(method: str, url: str, headers: map = nil, body: any = nil, prefix: str = "") map|nil`

Description: Sends an HTTP request and answers `{"status_code": code, "body": text}`. The target must pass the request filter (by default internal, loopback and link-local addresses are refused); at most 10 redirects are followed, each through the filter, all within 10 s; any failure gives nil.

Example:

```python
resp = http_request("GET", "http://example.com/status")
```
)";

// A listed stream key that the record lacks, or a list element that is not a str, registers no
// window and raises no error.
inline constexpr std::string_view kPointWindowZh = R"(### `point_window()` {#fn-point-window}

函数原型：`fn point_window(before: int, after: int, stream_tags: []string = ["filepath", "host"])`

函数说明：为当前数据所在的数据流（由 `stream_tags` 所列键的值确定）登记一个窗口：保留命中前的 `before` 条数据，命中后再放行 `after` 条。

示例：

```python
point_window(8, 8)
```
)";

inline constexpr std::string_view kPointWindowEn = R"(### `point_window()` {#fn-point-window}

Prototype: `fn point_window(before: int, after: int, stream_tags: []string = ["filepath", "host"])`

Description: Registers a window for the record's stream (chosen by the values of the keys `stream_tags` names): it keeps `before` records before a hit and passes `after` records after it.

Example:

```python
point_window(8, 8)
```
)";

// An error in the called script also stops the caller, with the caller's position added on a
// further line.
inline constexpr std::string_view kUseZh = R"(### `use()` {#fn-use}

函数原型：`fn use(name: str)`

函数说明：在当前数据上运行同一组脚本中名为 `name` 的脚本，它有自己的变量。

示例：

```python
use("common.p")
```
)";

inline constexpr std::string_view kUseEn = R"(### `use()` {#fn-use}

Prototype: `fn use(name: str)`

Description: Runs the script `name` of the same script set over the record, with variables of its own.

Example:

```python
use("common.p")
```
)";

// Called before `point_window()`, this registers nothing and raises no error.
inline constexpr std::string_view kWindowHitZh = R"(### `window_hit()` {#fn-window-hit}

函数原型：`fn window_hit()`

函数说明：标记当前数据所在的窗口被命中，窗口中保留的数据随之输出。

示例：

```python
window_hit()
```
)";

inline constexpr std::string_view kWindowHitEn = R"(### `window_hit()` {#fn-window-hit}

Prototype: `fn window_hit()`

Description: Marks the record's window as hit, so that the records it keeps are emitted.

Example:

```python
window_hit()
```
)";

}  // namespace quorvane::ptinput::funcs::docs
