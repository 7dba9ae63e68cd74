/*
 * Holds the user-facing pages of seven time built-ins as compile-time string views, one Chinese
 * and one English for each, with no code that runs. Every page is a raw literal whose text starts
 * right after the opening parenthesis, so it begins with its heading and not with a blank line,
 * and it ends with a newline after the code fence. A closing parenthesis followed directly by a
 * double quote would end the literal early, so page text must not contain that pair. Both
 * languages of a page carry the same anchor and signature, so a change to a built-in has to reach
 * both.
 */
#pragma once

// Documentation pages of the time built-ins, Chinese and English, for the
// documentation tables.

#include <string_view>

namespace quorvane::ptinput::funcs::time_docs {

// The "+8" of the example is a key of the zone table behind ZoneAlias, which turns it into
// Asia/Shanghai; only the exact spellings in that table are known.
inline constexpr std::string_view kDefaultTimeZh =
    R"(### `default_time()` {#fn-default-time}

函数原型：`fn default_time(key: str, timezone: str = "")`

函数说明：将 key 的时间文本按常见日志时间格式解析为纳秒时间戳，写回 key。解析失败时写入字段 `pl_msg`，并把 key 设为数据点时间。

参数：

- `key`: 时间字段
- `timezone`: 时区，如 "Asia/Shanghai" 或 "+8"，默认本地时区

示例：

```python
default_time(time, "+8")
```
)";
inline constexpr std::string_view kDefaultTimeEn =
    R"(### `default_time()` {#fn-default-time}

Function prototype: `fn default_time(key: str, timezone: str = "")`

Function description: reads the time text of the key in one of the common log date formats and writes it back as nanoseconds since the Unix epoch. On failure the field `pl_msg` tells why and the key takes the point's time.

Function parameters:

- `key`: the time key
- `timezone`: the zone, such as "Asia/Shanghai" or "+8"; the local zone by default

Example:

```python
default_time(time, "+8")
```
)";

// The example gives the month as a name; MonthByName maps the lower-case form "mar" to 3.
inline constexpr std::string_view kParseDateZh =
    R"(### `parse_date()` {#fn-parse-date}

函数原型：`fn parse_date(key: str, yy: str, MM: str, dd: str, hh: str, mm: str, ss: str, ms: str, us: str, ns: str, zone: str)`

函数说明：由年、月、日、时、分、秒、毫秒、微秒、纳秒和时区各部分组成时间，纳秒时间戳写入 key。未给出的年月日时分取当前时间，秒及以下取 0，时区取 UTC。

示例：

```python
parse_date(key="time", yy="2021", MM="Mar", dd="7", hh="9", mm="5", ss="2", zone="Asia/Shanghai")
```
)";
inline constexpr std::string_view kParseDateEn =
    R"(### `parse_date()` {#fn-parse-date}

Function prototype: `fn parse_date(key: str, yy: str, MM: str, dd: str, hh: str, mm: str, ss: str, ms: str, us: str, ns: str, zone: str)`

Function description: composes a time from its parts and writes it to the key as nanoseconds since the Unix epoch. Year, month, day, hour and minute left out come from the current time, the second and its fractions are 0, the zone is UTC.

Example:

```python
parse_date(key="time", yy="2021", MM="Mar", dd="7", hh="9", mm="5", ss="2", zone="Asia/Shanghai")
```
)";

// The unit rule here mirrors UnitNanos: "s", "ms" and "us" are matched exactly, and any other word
// leaves the number as nanoseconds.
inline constexpr std::string_view kDateTimeZh =
    R"(### `datetime()` {#fn-datetime}

函数原型：`fn datetime(key, precision: str, fmt: str, tz: str = "")`

函数说明：将数值时间戳（精度 s、ms、us，其余按 ns）按格式写成文本。`fmt` 可为 RFC3339 等布局名或 strftime 格式。

示例：

```python
datetime(time, "ms", "RFC3339Nano", "UTC")
datetime(time, "s", "%Y-%m-%d %H:%M:%S", "Asia/Shanghai")
```
)";
// Layout names are the keys that LayoutByName knows, in that exact case. A format that is not
// among them is read as a strftime pattern.
inline constexpr std::string_view kDateTimeEn =
    R"(### `datetime()` {#fn-datetime}

Function prototype: `fn datetime(key, precision: str, fmt: str, tz: str = "")`

Function description: writes a numeric time (precision s, ms or us; anything else is nanoseconds) as text, by a layout name such as RFC3339 or by a strftime format.

Example:

```python
datetime(time, "ms", "RFC3339Nano", "UTC")
datetime(time, "s", "%Y-%m-%d %H:%M:%S", "Asia/Shanghai")
```
)";

// The 2 minutes are kLead in AdjustTimezone; the constant and both language pages have to change
// together.
inline constexpr std::string_view kAdjustTimezoneZh =
    R"(### `adjust_timezone()` {#fn-adjust-timezone}

函数原型：`fn adjust_timezone(key: int)`

函数说明：按整小时移动纳秒时间，使其落在当前时间附近（最多超前 2 分钟），用于纠正时区错误的日志时间。

示例：

```python
adjust_timezone(time)
```
)";
// Whole hours means that the minutes, seconds and fractions of the log time stay as they were.
inline constexpr std::string_view kAdjustTimezoneEn =
    R"(### `adjust_timezone()` {#fn-adjust-timezone}

Function prototype: `fn adjust_timezone(key: int)`

Function description: moves a nanosecond time by whole hours so that it lies near the current time (at most 2 minutes ahead), mending log times written in a wrong zone.

Example:

```python
adjust_timezone(time)
```
)";

// Going to a coarser unit drops the remainder: with the example's units, 1500 ms becomes 1 s.
inline constexpr std::string_view kDurationPrecisionZh =
    R"(### `duration_precision()` {#fn-duration-precision}

函数原型：`fn duration_precision(key: int, old_precision: str, new_precision: str)`

函数说明：在 s、ms、us、ns 之间换算整数值。

示例：

```python
duration_precision(cost, "ms", "s")
```
)";
inline constexpr std::string_view kDurationPrecisionEn =
    R"(### `duration_precision()` {#fn-duration-precision}

Function prototype: `fn duration_precision(key: int, old_precision: str, new_precision: str)`

Function description: rescales an integer between s, ms, us and ns.

Example:

```python
duration_precision(cost, "ms", "s")
```
)";

// In numbers, "300ms" gives 300000000 and "1h30m" gives 5400000000000.
inline constexpr std::string_view kParseDurationZh =
    R"(### `parse_duration()` {#fn-parse-duration}

函数原型：`fn parse_duration(key: str)`

函数说明：将 "1h30m"、"300ms" 这样的时长文本转为纳秒。

示例：

```python
parse_duration(cost)
```
)";
inline constexpr std::string_view kParseDurationEn =
    R"(### `parse_duration()` {#fn-parse-duration}

Function prototype: `fn parse_duration(key: str)`

Function description: turns duration text such as "1h30m" or "300ms" into nanoseconds.

Example:

```python
parse_duration(cost)
```
)";

// Unlike the other built-ins documented here, this one hands back a value and takes no key to
// write to.
inline constexpr std::string_view kTimestampZh =
    R"(### `timestamp()` {#fn-timestamp}

函数原型：`fn timestamp(precision: str = "ns") -> int`

函数说明：返回当前 Unix 时间，精度 s、ms、us 或 ns。

示例：

```python
now = timestamp("ms")
```
)";
inline constexpr std::string_view kTimestampEn =
    R"(### `timestamp()` {#fn-timestamp}

Function prototype: `fn timestamp(precision: str = "ns") -> int`

Function description: returns the current Unix time in s, ms, us or ns.

Example:

```python
now = timestamp("ms")
```
)";

}  // namespace quorvane::ptinput::funcs::time_docs
