/*
 * Holds four Markdown pages, two built-ins in two languages, as compile-time string views that the
 * registration rows refer to. The literals have static storage, so the views stay valid for the
 * whole process, and `inline` lets several files include the header without duplicate definitions.
 * Everything between the raw-string delimiters is page text, line breaks included, so a source
 * comment placed there would be published with it.
 */
#pragma once

// Documentation pages of the grok built-ins, Chinese and English, for the
// documentation tables.

#include <string_view>

namespace quorvane::ptinput::funcs::grok_docs {

// The literal-only arguments described here are enforced by `GrokChecking`, and `Grok` supplies
// the default for `trim_space`; a change to either belongs in both language pages.
inline constexpr std::string_view kGrokZh = R"(### `grok()` {#fn-grok}

函数原型：`fn grok(input: str, pattern: str, trim_space: bool = true) -> bool`

函数说明：用 grok 模式 `pattern` 匹配 `input` 的文本，把每个捕获写为字段；模式中声明了类型（如 `%{NUMBER:n:int}`）的捕获按类型写入。匹配成功返回 true，否则返回 false 且不写入。

参数：

- `input`：待匹配的字段或变量，`_` 表示 message
- `pattern`：grok 模式，须为字符串字面量
- `trim_space`：是否去除捕获文本首尾的空白，须为布尔字面量

示例：

```python
grok(_, "%{IPORHOST:client} %{WORD:verb} %{INT:status:int}")
```
)";

inline constexpr std::string_view kGrokEn = R"(### `grok()` {#fn-grok}

Prototype: `fn grok(input: str, pattern: str, trim_space: bool = true) -> bool`

Description: matches the text of `input` against the grok pattern `pattern` and writes every capture as a field; captures whose pattern declares a type (as in `%{NUMBER:n:int}`) are written with that type. Returns true on a match, else false with nothing written.

Parameters:

- `input`: the field or variable to match; `_` stands for message
- `pattern`: the grok pattern, a string literal
- `trim_space`: trim white space around each captured text; a bool literal

Example:

```python
grok(_, "%{IPORHOST:client} %{WORD:verb} %{INT:status:int}")
```
)";

inline constexpr std::string_view kAddPatternZh =
    R"(### `add_pattern()` {#fn-add-pattern}

函数原型：`fn add_pattern(name: str, pattern: str)`

函数说明：定义名为 `name` 的 grok 模式，供同一代码块及其内层代码块中随后的 `grok()` 与 `add_pattern()` 引用；在脚本检查时生效，与代码块是否执行无关。

示例：

```python
add_pattern("status", "%{INT:status:int}")
grok(_, "%{WORD:verb} %{status}")
```
)";

// The timing described here follows from the halves: checking registers the pattern, and running
// does nothing.
inline constexpr std::string_view kAddPatternEn =
    R"(### `add_pattern()` {#fn-add-pattern}

Prototype: `fn add_pattern(name: str, pattern: str)`

Description: defines the grok pattern `name` for the `grok()` and `add_pattern()` calls that follow it in the same block and the blocks inside it; it takes effect when the script is checked, whether or not the block runs.

Example:

```python
add_pattern("status", "%{INT:status:int}")
grok(_, "%{WORD:verb} %{status}")
```
)";

}  // namespace quorvane::ptinput::funcs::grok_docs
