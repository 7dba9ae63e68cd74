/*
 * Holds the manual pages of these built-ins as constant Markdown text, with no code that runs. A
 * built-in has a Chinese and an English page, and both give a heading with an anchor, the
 * prototype, a description and an example. The pairs stand in the order of the function names.
 * Since the two pages of a pair describe the same behaviour, a change to a built-in has to be made
 * in both.
 */
#pragma once

// Documentation pages of the key, field and variable built-ins, Chinese
// and English, for the documentation tables.

#include <string_view>

namespace quorvane::ptinput::funcs::docs {

// The raw literal ends at the first closing parenthesis directly followed by a double quote, so
// page text must not contain that pair. The examples have it the other way round, as in
// "shanghai"), which is harmless. The heading starts right after the opening parenthesis so that
// the page has no blank first line.
inline constexpr std::string_view kAddKeyZh = R"(### `add_key()` {#fn-add-key}

函数原型：`fn add_key(key, value)`

函数说明：在数据点中增加字段 `key`；省略 `value` 时取同名变量或字段的值。列表和映射以 JSON 文本写入；`key` 为标签时仍为标签。

示例：

```python
add_key(city, "shanghai")
```
)";

// The anchor in braces is the same as on the Chinese page, so a link to a function works in either
// language.
inline constexpr std::string_view kAddKeyEn = R"(### `add_key()` {#fn-add-key}

Prototype: `fn add_key(key, value)`

Description: Adds the field `key` to the point; without `value` it takes the value of the variable or key of that name. Lists and maps are written as JSON text; a tag stays a tag.

Example:

```python
add_key(city, "shanghai")
```
)";

// The prototype names a result kind after the parameters where the page promises one, here `list`;
// pages such as add_key() have none.
inline constexpr std::string_view kAppendZh = R"(### `append()` {#fn-append}

函数原型：`fn append(arr, elem) list`

函数说明：返回在列表变量 `arr` 末尾追加 `elem` 后的新列表，`arr` 本身不变。

示例：

```python
a = append(a, 3)
```
)";

// The example assigns the result back to `a` because the call leaves its argument unchanged; a
// bare append(a, 3) would lose the new list.
inline constexpr std::string_view kAppendEn = R"(### `append()` {#fn-append}

Prototype: `fn append(arr, elem) list`

Description: Returns a new list of the elements of the list variable `arr` followed by `elem`; `arr` itself is unchanged.

Example:

```python
a = append(a, 3)
```
)";

// The target kind is given as a string, and `str` and `string` are two spellings of the same kind.
inline constexpr std::string_view kCastZh = R"(### `cast()` {#fn-cast}

函数原型：`fn cast(key, dst_type: str)`

函数说明：将 `key` 的值转换为 `dst_type`（`int`、`float`、`bool`、`str` 或 `string`）后写回；无法转换时写入该类型的零值。

示例：

```python
cast(status, "int")
```
)";

// A failed conversion is not an error according to this page: for "int" the key then holds 0, so
// the old text is lost.
inline constexpr std::string_view kCastEn = R"(### `cast()` {#fn-cast}

Prototype: `fn cast(key, dst_type: str)`

Description: Converts the value of `key` to `dst_type` (`int`, `float`, `bool`, `str` or `string`) and writes it back; what cannot be converted becomes the kind's zero value.

Example:

```python
cast(status, "int")
```
)";

// In the example the index expression picks the list under "a", then its last element, and the key
// is removed from the map found there.
inline constexpr std::string_view kDeleteZh = R"(### `delete()` {#fn-delete}

函数原型：`fn delete(src, key: str)`

函数说明：从变量 `src`（或其下标表达式选中）的映射中删除 `key`。

示例：

```python
delete(m["a"][-1], "k")
```
)";

inline constexpr std::string_view kDeleteEn = R"(### `delete()` {#fn-delete}

Prototype: `fn delete(src, key: str)`

Description: Removes `key` from the map held by the variable `src`, or from the map that an index expression on it selects.

Example:

```python
delete(m["a"][-1], "k")
```
)";

// To be read together with exit(): this call discards the point but lets the following statements
// run, while exit() stops the script and keeps the point.
inline constexpr std::string_view kDropZh = R"(### `drop()` {#fn-drop}

函数原型：`fn drop()`

函数说明：丢弃当前数据点；脚本继续执行。

示例：

```python
if status == "debug" {
  drop()
}
```
)";

inline constexpr std::string_view kDropEn = R"(### `drop()` {#fn-drop}

Prototype: `fn drop()`

Description: Drops the current point; the script goes on running.

Example:

```python
if status == "debug" {
  drop()
}
```
)";

// Anchors write the underscores of a function name as hyphens: drop_key becomes fn-drop-key. The
// constant's name drops them and capitalises the words instead.
inline constexpr std::string_view kDropKeyZh = R"(### `drop_key()` {#fn-drop-key}

函数原型：`fn drop_key(key)`

函数说明：删除字段或标签 `key`。

示例：

```python
drop_key(password)
```
)";

inline constexpr std::string_view kDropKeyEn = R"(### `drop_key()` {#fn-drop-key}

Prototype: `fn drop_key(key)`

Description: Deletes the field or tag `key`.

Example:

```python
drop_key(password)
```
)";

// Takes no argument because the key is fixed; the page describes the same effect as
// drop_key(message).
inline constexpr std::string_view kDropOriginDataZh = R"(### `drop_origin_data()` {#fn-drop-origin-data}

函数原型：`fn drop_origin_data()`

函数说明：删除 `message` 字段。

示例：

```python
drop_origin_data()
```
)";

inline constexpr std::string_view kDropOriginDataEn = R"(### `drop_origin_data()` {#fn-drop-origin-data}

Prototype: `fn drop_origin_data()`

Description: Deletes the key `message`.

Example:

```python
drop_origin_data()
```
)";

// Changes made before the call remain on the point, so a script can use it as an early return.
inline constexpr std::string_view kExitZh = R"(### `exit()` {#fn-exit}

函数原型：`fn exit()`

函数说明：结束本次脚本运行，已做的修改保留。

示例：

```python
exit()
```
)";

inline constexpr std::string_view kExitEn = R"(### `exit()` {#fn-exit}

Prototype: `fn exit()`

Description: Ends the script's run; what it changed so far stays.

Example:

```python
exit()
```
)";

// Unlike add_key() without a value, which may take a variable of that name, this page promises the
// point's own key, which matters when a variable hides it.
inline constexpr std::string_view kGetKeyZh = R"(### `get_key()` {#fn-get-key}

函数原型：`fn get_key(key)`

函数说明：返回数据点中 `key` 的值（不读取同名变量）；不存在时返回 nil。

示例：

```python
v = get_key(status)
```
)";

inline constexpr std::string_view kGetKeyEn = R"(### `get_key()` {#fn-get-key}

Prototype: `fn get_key(key)`

Description: Returns the value of the point's key `key` (never a variable's); nil when it is absent.

Example:

```python
v = get_key(status)
```
)";

// The range is closed, so with [200, 299] both 200 and 299 become "OK" and 300 is left as it is.
inline constexpr std::string_view kGroupBetweenZh = R"(### `group_between()` {#fn-group-between}

函数原型：`fn group_between(key, between: list, new_value, new_key)`

函数说明：当 `key` 的值在 `between` 给出的闭区间内时，将 `new_value` 写入 `new_key`（省略时写回 `key`）。

示例：

```python
group_between(status_code, [200, 299], "OK")
```
)";

// Without `new_key` the original value is overwritten: a status code of 204 would itself turn into
// "OK" in the example.
inline constexpr std::string_view kGroupBetweenEn = R"(### `group_between()` {#fn-group-between}

Prototype: `fn group_between(key, between: list, new_value, new_key)`

Description: When the value of `key` lies in the closed range `between`, writes `new_value` to `new_key` (by default to `key`).

Example:

```python
group_between(status_code, [200, 299], "OK")
```
)";

// The counterpart of group_between() for separate values: membership in the list decides, not a
// range. The example writes to `severity`, so `level` keeps its value.
inline constexpr std::string_view kGroupInZh = R"(### `group_in()` {#fn-group-in}

函数原型：`fn group_in(key, range: list, new_value, new_key)`

函数说明：当 `key` 的值等于 `range` 中某一元素时，将 `new_value` 写入 `new_key`（省略时写回 `key`）。

示例：

```python
group_in(level, ["error", "panic"], "high", severity)
```
)";

inline constexpr std::string_view kGroupInEn = R"(### `group_in()` {#fn-group-in}

Prototype: `fn group_in(key, range: list, new_value, new_key)`

Description: When the value of `key` equals an element of `range`, writes `new_value` to `new_key` (by default to `key`).

Example:

```python
group_in(level, ["error", "panic"], "high", severity)
```
)";

// The count for text is in bytes, not characters: a Chinese character usually takes three bytes in
// UTF-8, so two of them give 6.
inline constexpr std::string_view kLenZh = R"(### `len()` {#fn-len}

函数原型：`fn len(val) int`

函数说明：返回字符串的字节数、列表的元素数或映射的键数，其他为 0。

示例：

```python
n = len(message)
```
)";

inline constexpr std::string_view kLenEn = R"(### `len()` {#fn-len}

Prototype: `fn len(val) int`

Description: Returns the number of bytes of a text, of elements of a list or of keys of a map, and 0 for anything else.

Example:

```python
n = len(message)
```
)";

// Kind and value must both agree, so a key holding the text "1" is not deleted by a comparison
// with the number 1.
inline constexpr std::string_view kNullIfZh = R"(### `nullif()` {#fn-nullif}

函数原型：`fn nullif(key, value)`

函数说明：当 `key` 的值与 `value` 类型和值都相同时删除 `key`。

示例：

```python
nullif(status, "-")
```
)";

inline constexpr std::string_view kNullIfEn = R"(### `nullif()` {#fn-nullif}

Prototype: `fn nullif(key, value)`

Description: Deletes `key` when its value has the kind and the value of `value`.

Example:

```python
nullif(status, "-")
```
)";

// Also works as a getter: without an argument it returns the current name and changes nothing.
inline constexpr std::string_view kPtNameZh = R"(### `pt_name()` {#fn-pt-name}

函数原型：`fn pt_name(name: str) str`

函数说明：设置（给出 `name` 时）并返回数据点的名称。

示例：

```python
pt_name("nginx")
```
)";

inline constexpr std::string_view kPtNameEn = R"(### `pt_name()` {#fn-pt-name}

Prototype: `fn pt_name(name: str) str`

Description: Sets the point's name (when `name` is given) and returns it.

Example:

```python
pt_name("nginx")
```
)";

// The new name comes first. The example turns `status_code` into `code`; swapping the arguments
// would ask for the opposite.
inline constexpr std::string_view kRenameZh = R"(### `rename()` {#fn-rename}

函数原型：`fn rename(new_key, old_key)`

函数说明：将 `old_key` 改名为 `new_key`，已有的 `new_key` 被替换。

示例：

```python
rename(code, status_code)
```
)";

// Replacement means that the earlier value under the new name is gone after the call, which the
// page states so that users don't expect a merge.
inline constexpr std::string_view kRenameEn = R"(### `rename()` {#fn-rename}

Prototype: `fn rename(new_key, old_key)`

Description: Renames `old_key` to `new_key`, replacing a key that already had that name.

Example:

```python
rename(code, status_code)
```
)";

// Differs from pt_name() in that the name is taken from a key's value, and that the key can be
// removed in the same call.
inline constexpr std::string_view kSetMeasurementZh = R"(### `set_measurement()` {#fn-set-measurement}

函数原型：`fn set_measurement(name, delete_key: bool = false)`

函数说明：将 `name` 的值设为数据点名称；`delete_key` 为 true 时删除该字段。

示例：

```python
set_measurement(service, true)
```
)";

inline constexpr std::string_view kSetMeasurementEn = R"(### `set_measurement()` {#fn-set-measurement}

Prototype: `fn set_measurement(name, delete_key: bool = false)`

Description: Sets the point's name to the value of `name`; with `delete_key` true the key is deleted.

Example:

```python
set_measurement(service, true)
```
)";

// With `value` left out the key's present value is kept and only its role changes; a value that is
// not text is stored as text.
inline constexpr std::string_view kSetTagZh = R"(### `set_tag()` {#fn-set-tag}

函数原型：`fn set_tag(key, value: str)`

函数说明：将 `key` 设为标签，值取 `value` 或 `key` 自身的值（以文本保存）。

示例：

```python
set_tag(host, "web-1")
```
)";

inline constexpr std::string_view kSetTagEn = R"(### `set_tag()` {#fn-set-tag}

Prototype: `fn set_tag(key, value: str)`

Description: Makes `key` a tag holding `value`, or its own value, as text.

Example:

```python
set_tag(host, "web-1")
```
)";

// The option is passed by name in the example, which shows readers what the bare `false` switches
// off.
inline constexpr std::string_view kSetoptZh = R"(### `setopt()` {#fn-setopt}

函数原型：`fn setopt(status_mapping: bool)`

函数说明：设置数据点选项：`status_mapping` 控制是否对日志的 `status` 字段做状态映射。

示例：

```python
setopt(status_mapping=false)
```
)";

inline constexpr std::string_view kSetoptEn = R"(### `setopt()` {#fn-setopt}

Prototype: `fn setopt(status_mapping: bool)`

Description: Sets point options: `status_mapping` switches the mapping of a log's `status` key.

Example:

```python
setopt(status_mapping=false)
```
)";

// The empty string for nil lets a script tell a missing value from the six named kinds.
inline constexpr std::string_view kValueTypeZh = R"(### `value_type()` {#fn-value-type}

函数原型：`fn value_type(val) str`

函数说明：返回值的类型名（bool、int、float、str、list、map），nil 为空字符串。

示例：

```python
t = value_type(v)
```
)";

inline constexpr std::string_view kValueTypeEn = R"(### `value_type()` {#fn-value-type}

Prototype: `fn value_type(val) str`

Description: Returns the name of the value's kind (bool, int, float, str, list, map); the empty text for nil.

Example:

```python
t = value_type(v)
```
)";

}  // namespace quorvane::ptinput::funcs::docs
