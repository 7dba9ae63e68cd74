#pragma once

// Documentation pages of the typed built-ins, Chinese and English, for the
// documentation tables.

#include <string_view>

namespace quorvane::ptinput::funcs::typed_docs {

inline constexpr std::string_view kPtKvsGetZh =
    R"(### `pt_kvs_get()` {#fn-pt-kvs-get}

函数原型：`fn pt_kvs_get(name: str, raw: bool = false) -> nil|bool|int|float|str|list|map`

函数说明：读取名为 `name` 的键（`_` 表示 message）；数组与映射字段默认返回 JSON 文本，`raw` 为 true 时返回列表或映射；键不存在时返回 nil。

示例：

```python
v = pt_kvs_get("status")
```
)";

inline constexpr std::string_view kPtKvsGetEn =
    R"(### `pt_kvs_get()` {#fn-pt-kvs-get}

Prototype: `fn pt_kvs_get(name: str, raw: bool = false) -> nil|bool|int|float|str|list|map`

Description: Reads the key `name` (`_` stands for message); array and map fields come back as JSON text unless `raw` is true, when they come back as a list or a map; an absent key gives nil.

Example:

```python
v = pt_kvs_get("status")
```
)";

inline constexpr std::string_view kPtKvsSetZh =
    R"(### `pt_kvs_set()` {#fn-pt-kvs-set}

函数原型：`fn pt_kvs_set(name: str, value: bool|int|float|str|list|map|nil, as_tag: bool = false, raw: bool = false) -> bool`

函数说明：把 `value` 写入名为 `name` 的键（`_` 就是名为 `_` 的键）；`as_tag` 为 true 时写为标签；列表与映射默认写为 JSON 文本。

示例：

```python
pt_kvs_set("service", "api", as_tag = true)
```
)";

inline constexpr std::string_view kPtKvsSetEn =
    R"(### `pt_kvs_set()` {#fn-pt-kvs-set}

Prototype: `fn pt_kvs_set(name: str, value: bool|int|float|str|list|map|nil, as_tag: bool = false, raw: bool = false) -> bool`

Description: Writes `value` under the key spelled `name` (a key `_` is written under that name); with `as_tag` it is written as a tag; lists and maps are written as their JSON text unless `raw` is true.

Example:

```python
pt_kvs_set("service", "api", as_tag = true)
```
)";

inline constexpr std::string_view kPtKvsSetMapZh =
    R"(### `pt_kvs_set_map()` {#fn-pt-kvs-set-map}

函数原型：`fn pt_kvs_set_map(values: map, include_keys: list|nil = nil, key_patterns: list|nil = nil, as_tag: bool = false, raw: bool = false) -> int`

函数说明：把 `values` 中被 `include_keys`（精确键）或 `key_patterns`（`*`、`?` 通配）选中的键按名称字节序写入数据点，返回写入的个数；两者皆空时不写入。

示例：

```python
pt_kvs_set_map(m, ["service"], ["trace_*"])
```
)";

inline constexpr std::string_view kPtKvsSetMapEn =
    R"(### `pt_kvs_set_map()` {#fn-pt-kvs-set-map}

Prototype: `fn pt_kvs_set_map(values: map, include_keys: list|nil = nil, key_patterns: list|nil = nil, as_tag: bool = false, raw: bool = false) -> int`

Description: Writes the keys of `values` that `include_keys` (exact keys) or `key_patterns` (`*` and `?` wildcards) select, in ascending byte order of their names, and returns how many were written; with neither it writes nothing.

Example:

```python
pt_kvs_set_map(m, ["service"], ["trace_*"])
```
)";

inline constexpr std::string_view kPtKvsDelZh =
    R"(### `pt_kvs_del()` {#fn-pt-kvs-del}

函数原型：`fn pt_kvs_del(name: str)`

函数说明：删除名为 `name` 的标签或字段（`_` 表示 message）；键不存在时不做任何事。

示例：

```python
pt_kvs_del("password")
```
)";

inline constexpr std::string_view kPtKvsDelEn =
    R"(### `pt_kvs_del()` {#fn-pt-kvs-del}

Prototype: `fn pt_kvs_del(name: str)`

Description: Deletes every tag or field named `name` (`_` stands for message); a missing key changes nothing.

Example:

```python
pt_kvs_del("password")
```
)";

inline constexpr std::string_view kPtKvsKeysZh =
    R"(### `pt_kvs_keys()` {#fn-pt-kvs-keys}

函数原型：`fn pt_kvs_keys(tags: bool = true, fields: bool = true) -> list`

函数说明：按存储顺序列出数据点的标签名和/或字段名。

示例：

```python
keys = pt_kvs_keys(fields = false)
```
)";

inline constexpr std::string_view kPtKvsKeysEn =
    R"(### `pt_kvs_keys()` {#fn-pt-kvs-keys}

Prototype: `fn pt_kvs_keys(tags: bool = true, fields: bool = true) -> list`

Description: Lists the names of the point's tags and/or fields in their stored order.

Example:

```python
keys = pt_kvs_keys(fields = false)
```
)";

inline constexpr std::string_view kHashZh = R"(### `hash()` {#fn-hash}

函数原型：`fn hash(text: str, method: str) -> str`

函数说明：计算 `text` 的摘要并以小写十六进制返回；`method` 为 md5、sha1、sha256 或 sha512，其他取值返回空字符串。

示例：

```python
sum = hash(_, "sha256")
```
)";

inline constexpr std::string_view kHashEn = R"(### `hash()` {#fn-hash}

Prototype: `fn hash(text: str, method: str) -> str`

Description: Returns the digest of `text` as lower-case hexadecimal; `method` is md5, sha1, sha256 or sha512, and any other name gives the empty text.

Example:

```python
sum = hash(_, "sha256")
```
)";

inline constexpr std::string_view kSliceStringZh =
    R"(### `slice_string()` {#fn-slice-string}

函数原型：`fn slice_string(name: str, start: int, end: int) -> str`

函数说明：按字符（Unicode 码点）截取 `name` 中 [start, end) 的部分；越界时返回空字符串。

示例：

```python
head = slice_string(_, 0, 10)
```
)";

inline constexpr std::string_view kSliceStringEn =
    R"(### `slice_string()` {#fn-slice-string}

Prototype: `fn slice_string(name: str, start: int, end: int) -> str`

Description: Returns the characters (code points) of `name` from `start` up to but not including `end`; positions outside the text give the empty text.

Example:

```python
head = slice_string(_, 0, 10)
```
)";

}  // namespace quorvane::ptinput::funcs::typed_docs
