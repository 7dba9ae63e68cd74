/*
 * Supplies the Markdown pages that explain the parsing built-ins to script writers, one constant
 * for each function and language. Each page is a raw string literal that begins with its heading
 * and ends with a newline, so the text is published exactly as it stands here. The two pages of a
 * function share their anchor, prototype and example, and differ in the prose around them. A
 * change to a signature therefore has to be made twice.
 */
#pragma once

// Documentation pages of the JSON, key-value and XML built-ins, Chinese and
// English, for the documentation tables.

#include <string_view>

namespace quorvane::ptinput::funcs::docs {

// The plain raw-string delimiters hold because the page has no closing parenthesis directly
// followed by a double quote. The example ends in the opposite order, quote then parenthesis,
// which does not end the literal.
inline constexpr std::string_view kJSONZh = R"(### `json()` {#fn-json}

函数原型：`fn json(input: str, json_path, newkey, trim_space: bool = true, delete_after_extract: bool = false)`

函数说明：从 `input` 的 JSON 文本中提取 `json_path` 指定的成员，写入 `newkey`（缺省时以路径命名的字段）。

参数：

- `input`：待提取的变量或字段
- `json_path`：成员路径，如 `a.b`、`a[0]`、`.[0].x`，负下标从末尾计数
- `newkey`：写入的字段名
- `trim_space`：是否去除提取出的字符串首尾空白
- `delete_after_extract`：提取后从原文中删除该成员并写回 `input`

示例：

```python
json(_, info.name, "name")
```
)";

// A leading .[0] addresses a document that is itself an array, and since negative indexes count
// from the end, a[-1] names the last element of a.
inline constexpr std::string_view kJSONEn = R"(### `json()` {#fn-json}

Prototype: `fn json(input: str, json_path, newkey, trim_space: bool = true, delete_after_extract: bool = false)`

Description: extracts the member that `json_path` names from the JSON text of `input` and writes it to `newkey` (by default, the field named like the path).

Parameters:

- `input`: the variable or field holding the JSON text
- `json_path`: the member path, such as `a.b`, `a[0]` or `.[0].x`; negative indexes count from the end
- `newkey`: the field to write
- `trim_space`: trim white space around an extracted string
- `delete_after_extract`: remove the member from the document and write the document back to `input`

Example:

```python
json(_, info.name, "name")
```
)";

inline constexpr std::string_view kGJSONZh = R"(### `gjson()` {#fn-gjson}

函数原型：`fn gjson(input, json_path: str, key_name: str)`

函数说明：按以 `.` 分隔的路径（数组以下标选元素）查询 `input` 的 JSON 文本，写入 `key_name`；对象和数组保留原始文本。

示例：

```python
gjson(_, "a.b.0", "first")
```
)";

// For {"a":{"b":[7,8]}} the example's path a.b.0 names 7, while a.b names the array and gives its
// raw text. Positions are plain path parts here, unlike the bracketed a[0] of the json() page.
inline constexpr std::string_view kGJSONEn = R"(### `gjson()` {#fn-gjson}

Prototype: `fn gjson(input, json_path: str, key_name: str)`

Description: queries the JSON text of `input` with a path of names separated by `.` (array elements by position) and writes the result to `key_name`; objects and arrays keep their raw text.

Example:

```python
gjson(_, "a.b.0", "first")
```
)";

inline constexpr std::string_view kJSONAllZh =
    R"(### `json_all()` {#fn-json-all}

函数原型：`fn json_all(input, include_keys: list = nil, key_patterns: list = nil)`

函数说明：将 JSON 对象（或数组，键为 `[0]`、`[1]`……）的顶层标量成员中键名在 `include_keys` 内或匹配 `key_patterns`（`*`、`?` 通配）的成员写入字段。

示例：

```python
json_all(_, ["service"], ["trace_*"])
```
)";

// The two lists add up: with the example's arguments service passes by name and trace_id by the
// pattern, but either is left out when its value is an object or array.
inline constexpr std::string_view kJSONAllEn =
    R"(### `json_all()` {#fn-json-all}

Prototype: `fn json_all(input, include_keys: list = nil, key_patterns: list = nil)`

Description: writes the top-level scalar members of a JSON object (or array, keyed `[0]`, `[1]`, ...) whose keys are in `include_keys` or match one of `key_patterns` (wildcards `*` and `?`).

Example:

```python
json_all(_, ["service"], ["trace_*"])
```
)";

inline constexpr std::string_view kLoadJSONZh =
    R"(### `load_json()` {#fn-load-json}

函数原型：`fn load_json(val: str) nil|bool|float|str|list|map`

函数说明：将 JSON 文本解析为对应的值；无法解析时返回 nil。

示例：

```python
m = load_json(_)
```
)";

// The return list has float and no int, so the page promises JSON numbers as float.
inline constexpr std::string_view kLoadJSONEn =
    R"(### `load_json()` {#fn-load-json}

Prototype: `fn load_json(val: str) nil|bool|float|str|list|map`

Description: returns the value a JSON text holds, or nil when it is not JSON.

Example:

```python
m = load_json(_)
```
)";

inline constexpr std::string_view kValidJSONZh =
    R"(### `valid_json()` {#fn-valid-json}

函数原型：`fn valid_json(val: str) bool`

函数说明：判断字符串是否为合法的 JSON。

示例：

```python
if valid_json(_) { json(_, a) }
```
)";

// One value is the condition, so two in a row such as {} {} do not count as valid.
inline constexpr std::string_view kValidJSONEn =
    R"(### `valid_json()` {#fn-valid-json}

Prototype: `fn valid_json(val: str) bool`

Description: tells whether a text is one valid JSON value.

Example:

```python
if valid_json(_) { json(_, a) }
```
)";

inline constexpr std::string_view kKVSplitZh =
    R"(### `kv_split()` {#fn-kv-split}

函数原型：`fn kv_split(key, field_split_pattern: str = " ", value_split_pattern: str = "=", trim_key: str = "", trim_value: str = "", include_keys: list = [], prefix: str = "") bool`

函数说明：用两个正则表达式把文本切分为 key=value 对，写入 `include_keys` 中列出的键；未给出 `include_keys` 时不提取。

示例：

```python
kv_split(_, include_keys=["a", "b"], trim_value=",")
```
)";

// By the default patterns, "a=1, b=2" splits at the space and then at each equals sign, which
// leaves the first value as "1,"; the example's trim_value takes the comma off. Naming the
// arguments lets the example skip the two patterns.
inline constexpr std::string_view kKVSplitEn =
    R"(### `kv_split()` {#fn-kv-split}

Prototype: `fn kv_split(key, field_split_pattern: str = " ", value_split_pattern: str = "=", trim_key: str = "", trim_value: str = "", include_keys: list = [], prefix: str = "") bool`

Description: splits a text into key=value pairs with two regular expressions and writes the pairs whose keys are in `include_keys`; nothing is extracted without `include_keys`.

Example:

```python
kv_split(_, include_keys=["a", "b"], trim_value=",")
```
)";

// In XPath the @ selects an attribute, so the example reads actionCode of the root element
// OrderEvent, not a child element.
inline constexpr std::string_view kXMLZh = R"(### `xml()` {#fn-xml}

函数原型：`fn xml(input, xpath_expr: str, key_name)`

函数说明：用 XPath 表达式选出 XML 文本中的第一个节点，将其文本写入 `key_name`。

示例：

```python
xml(_, "/OrderEvent/@actionCode", action_code)
```
)";

inline constexpr std::string_view kXMLEn = R"(### `xml()` {#fn-xml}

Prototype: `fn xml(input, xpath_expr: str, key_name)`

Description: selects the first node of an XML text that the XPath expression matches and writes its text to `key_name`.

Example:

```python
xml(_, "/OrderEvent/@actionCode", action_code)
```
)";

}  // namespace quorvane::ptinput::funcs::docs
