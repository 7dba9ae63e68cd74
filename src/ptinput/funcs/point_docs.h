/*
 * Holds the user pages of the two point built-ins as static Markdown text, one constant for each
 * function and language, which the function table in point.cc attaches to its entries. The pages
 * restate rules that the code there enforces, such as the accepted categories and the handling of
 * ts, so a change in behaviour has to be carried into both languages.
 */
#pragma once

// Documentation pages of create_point() and sample(), Chinese and English,
// for the documentation tables.

#include <string_view>

namespace quorvane::ptinput::funcs::docs {

inline constexpr std::string_view kCreatePointZh = R"(### `create_point()` {#fn-create-point}

函数原型：`fn create_point(name: str, tags: map, fields: map, ts: int = 0, category: str = "M", after_use: str = "")`

函数说明：用脚本算出的名称、标签、字段、时间与类别创建一个新的数据点，附在当前数据之后一并输出。标签只保留字符串值；字段保留布尔、整数、浮点与字符串值，nil、列表与映射被略去。`ts` 为纳秒时间戳，缺省、nil 或不大于 0 时取当前数据的时间。`category` 可取 `M`/`metric`、`N`/`network`、`O`/`object`、`CO`/`custom_object`、`L`/`logging`、`T`/`tracing`、`R`/`rum`、`S`/`security`、`DT`/`dialtesting`，其他类别不创建数据点。`after_use` 为同一组脚本中的脚本名，先在新数据点上运行该脚本。

示例：

```python
create_point("cpu", {"host": host}, {"usage": usage}, category = "M")
```
)";

// The defaults shown match the run half: ts = 0 takes the record's time, and "M" is the metric
// category used when the slot is absent or nil. The list of value kinds that fields keep follows
// FieldValue in point.cc.
inline constexpr std::string_view kCreatePointEn = R"(### `create_point()` {#fn-create-point}

Prototype: `fn create_point(name: str, tags: map, fields: map, ts: int = 0, category: str = "M", after_use: str = "")`

Description: Creates a further point from a name, tags, fields, a time and a category that the script computes; it is emitted after the record. Tags keep only str values; fields keep bool, int, float and str values and leave out nil, lists and maps. `ts` is in nanoseconds since the epoch; absent, nil, zero or negative, it takes the record's time. `category` is one of `M`/`metric`, `N`/`network`, `O`/`object`, `CO`/`custom_object`, `L`/`logging`, `T`/`tracing`, `R`/`rum`, `S`/`security`, `DT`/`dialtesting`; any other text creates no point. `after_use` names a script of the same script set, run over the new point first.

Example:

```python
create_point("cpu", {"host": host}, {"usage": usage}, category = "M")
```
)";

inline constexpr std::string_view kSampleZh = R"(### `sample()` {#fn-sample}

函数原型：`fn sample(p: float) bool`

函数说明：按比例 `p`（0 到 1）返回 true，用于采样；依据当前时间的微秒数而非随机数。`p` 超出范围时记录错误日志并且没有返回值。

示例：

```python
if !sample(0.3) {
    drop()
}
```
)";

// The prototype says float, but integer literals and arithmetic expressions are accepted too, so
// sample(1) is a valid call. The example negates the answer, so it drops the records for which
// sample() is false.
inline constexpr std::string_view kSampleEn = R"(### `sample()` {#fn-sample}

Prototype: `fn sample(p: float) bool`

Description: Answers true for the fraction `p` (0 to 1) of the records, drawing on the microseconds of the wall clock rather than on random numbers. A `p` out of range logs an error and gives no value.

Example:

```python
if !sample(0.3) {
    drop()
}
```
)";

}  // namespace quorvane::ptinput::funcs::docs
