// Number and text encodings: parse_int, format_int, b64enc, b64dec,
// decode, conv_traceid_w3c_to_dd.

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/strconv.h"
#include "src/pelidra/engine/runtime/interp.h"
#include "src/ptinput/funcs/families.h"
#include "src/ptinput/funcs/funcs_log.h"
#include "src/ptinput/funcs/keyref.h"
#include "src/ptinput/funcs/node_kind.h"
#include "src/ptinput/funcs/text_decode.h"
#include "src/ptinput/funcs/text_funcs.h"
#include "src/ptinput/funcs/wrap.h"

namespace quorvane::ptinput::funcs {

namespace {

using pelidra::ast::CallExpr;
using pelidra::ast::NodePtr;
using pelidra::ast::NodeType;
using pelidra::engine::runtime::Eval;
using pelidra::engine::runtime::KeyRef;
using pelidra::engine::runtime::RunStmt;

// Shared by parse_int and format_int; both run halves read slot 0 as `val` and slot 1 as `base`,
// so the order here matters.
constexpr std::string_view kIntArgs[] = {"val", "base"};

void WriteStr(Task& task, std::string_view key, std::string text) {
  WriteStrField(task, key, std::move(text));
}

PlErrorPtr ParseIntChecking(Task& task, CallExpr& call) {
  return NormalizeFuncArgsDeprecated(task, call, kIntArgs, 2);
}

// Go's strconv.ParseInt, but out-of-range text gives the nearest limit as
// Go's result value does (base::ParseInt reports only the error), and every
// other failure gives 0.
int64_t ParseIntClamped(std::string_view text, int64_t base) {
  // Checked on the 64-bit value before the cast to int below, which could otherwise turn
  // 4294967306 (2^32 + 10) into base 10. Base 0 passes and leaves the choice to the text's prefix.
  if (base != 0 && (base < 2 || base > 36)) return 0;
  base::Result<int64_t> n = base::ParseInt(text, static_cast<int>(base));
  if (n.ok()) return *n;
  // Only the sign decides which limit is used: "99999999999999999999" in base 10 gives INT64_MAX,
  // and the same text with a leading '-' gives INT64_MIN.
  if (base::Is(n.error(), base::ErrRange)) {
    return !text.empty() && text[0] == '-' ? INT64_MIN : INT64_MAX;
  }
  return 0;
}

// Evaluates the two normalized arguments and returns an integer. An evaluation error is passed on;
// a value that is not a string, or a base that is not an integer, still returns 0, so the script
// gets a result in either case.
PlErrorPtr ParseInt(Task& task, const CallExpr& call) {
  const std::vector<NodePtr>& slots = call.param_normalized;
  if (slots.size() != 2) return nullptr;
  Eval val = RunStmt(task, slots[0]);
  if (val.err) return val.err;
  int64_t result = 0;
  if (val.dtype == DType::kStr) {
    // The base is evaluated only once the value is known to be a string, so for another type the
    // base expression does not run at all.
    Eval base = RunStmt(task, slots[1]);
    if (base.err) return base.err;
    if (base.dtype == DType::kInt) {
      result = ParseIntClamped(std::get<std::string>(val.value),
                               std::get<int64_t>(base.value));
    }
  }
  task.Regs().ReturnAppend(Value(result), DType::kInt);
  return nullptr;
}

PlErrorPtr FormatIntChecking(Task& task, CallExpr& call) {
  return NormalizeFuncArgsDeprecated(task, call, kIntArgs, 2);
}

// strconv.FormatInt, except that a base outside 2-36 gives "" instead of
// stopping the process.
std::string FormatIntBase(int64_t v, int64_t base) {
  // Unlike in parse_int, base 0 is refused too, since there is no prefix to take it from. The
  // check also keeps the division below away from zero and the digit index inside kDigits.
  if (base < 2 || base > 36) return "";
  constexpr std::string_view kDigits = "0123456789abcdefghijklmnopqrstuvwxyz";
  // The longest result is INT64_MIN in base 2: 64 digits and a sign, 65 characters.
  char buf[66];
  size_t at = sizeof(buf);
  // Negating in unsigned arithmetic is defined for INT64_MIN as well, whose magnitude 2^63 does
  // not fit int64_t.
  uint64_t u = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  const auto b = static_cast<uint64_t>(base);
  // Digits come out lowest first, so the buffer is filled from its end. For -255 in base 16, 255
  // gives 'f', then 15 gives 'f', then the sign is put in front: "-ff". The body runs at least
  // once, so 0 gives "0".
  do {
    buf[--at] = kDigits[u % b];
    u /= b;
  } while (u != 0);
  if (v < 0) buf[--at] = '-';
  return std::string(buf + at, sizeof(buf) - at);
}

// Mirrors ParseInt with the types swapped: evaluation errors are passed on, and a value or base
// that is not an integer returns "" as the result.
PlErrorPtr FormatInt(Task& task, const CallExpr& call) {
  const std::vector<NodePtr>& slots = call.param_normalized;
  if (slots.size() != 2) return nullptr;
  std::string result;
  Eval val = RunStmt(task, slots[0]);
  if (val.err) return val.err;
  if (val.dtype == DType::kInt) {
    Eval base = RunStmt(task, slots[1]);
    if (base.err) return base.err;
    if (base.dtype == DType::kInt) {
      result = FormatIntBase(std::get<int64_t>(val.value),
                             std::get<int64_t>(base.value));
    }
  }
  task.Regs().ReturnAppend(Value(std::move(result)), DType::kStr);
  return nullptr;
}

// Check half shared by b64enc and b64dec. Only a plain identifier is accepted, because the run
// halves take its name both to read the text and to write the result back.
PlErrorPtr B64Checking(Task& task, CallExpr& call) {
  if (call.param.size() != 1) {
    return CallError(task, call,
                     fmt::format("func {} expects 1 arg", call.name));
  }
  if (KindOf(call.param[0]) != NodeType::kIdentifier) {
    return ArgError(task, call.param[0],
                    "expect Identifier, got " + KindName(call.param[0]));
  }
  return nullptr;
}

// The text under the identifier `call.param[0]`, or null (with the debug
// line) when there is none.
const std::string* B64Input(Task& task, const CallExpr& call,
                            std::optional<KeyRef>* ref) {
  const std::string& key = call.param[0]->Identifier().name;
  base::Result<KeyRef> found = task.GetKey(key);
  if (!found.ok()) {
    BuiltinLog().Debugf("key `{}` does not exist, ignored", key);
    return nullptr;
  }
  // The reference goes into the caller's optional because the returned pointer reaches the text
  // through it; the caller keeps it alive while using the pointer.
  ref->emplace(std::move(found).value());
  // Other types are not converted: an integer under the key is left as it is.
  if ((*ref)->get().dtype != DType::kStr) {
    BuiltinLog().Debugf("key `{}` has value not of type string, ignored", key);
    return nullptr;
  }
  return &std::get<std::string>((*ref)->get().value);
}

PlErrorPtr B64Enc(Task& task, const CallExpr& call) {
  if (call.param.size() != 1 ||
      KindOf(call.param[0]) != NodeType::kIdentifier) {
    return nullptr;
  }
  std::optional<KeyRef> ref;
  const std::string* text = B64Input(task, call, &ref);
  if (text == nullptr) return nullptr;
  // The encoded text is a new string, complete before the write starts, so replacing the value
  // that `text` points to does not disturb it.
  WriteStr(task, call.param[0]->Identifier().name, base::Base64Encode(*text));
  return nullptr;
}

PlErrorPtr B64Dec(Task& task, const CallExpr& call) {
  if (call.param.size() != 1 ||
      KindOf(call.param[0]) != NodeType::kIdentifier) {
    return nullptr;
  }
  std::optional<KeyRef> ref;
  const std::string* text = B64Input(task, call, &ref);
  if (text == nullptr) return nullptr;
  base::Result<std::string> raw = base::Base64Decode(*text);
  // Text that is not valid base64 is returned as a call error and the key keeps its value, whereas
  // a missing key or another type is only logged.
  if (!raw.ok()) return CallError(task, call, raw.error().message());
  WriteStr(task, call.param[0]->Identifier().name, *std::move(raw));
  return nullptr;
}

PlErrorPtr DecodeChecking(Task& task, CallExpr& call) {
  if (call.param.size() != 2) {
    return CallError(task, call,
                     fmt::format("func {} expected 2", call.name));
  }
  // The first argument must be a key, since the converted text is written back under it.
  if (PlErrorPtr err = CheckKeyRef(task, call.param[0])) return err;
  // The encoding may be given directly, as in decode(msg, "gbk"), or through a key that holds its
  // name, as in decode(msg, enc).
  if (!KindIn(call.param[1], {NodeType::kIdentifier, NodeType::kAttrExpr,
                              NodeType::kStringLiteral})) {
    return ArgError(task, call.param[1],
                    "expect AttrExpr, Identifier or StringLiteral, got " +
                        KindName(call.param[1]));
  }
  return nullptr;
}

// Reads the text, finds the encoding, converts, and writes back under the same key. Each failure
// on the way returns without an error and before the write, so the key keeps its old text.
PlErrorPtr Decode(Task& task, const CallExpr& call) {
  if (call.param.size() != 2) return nullptr;
  std::optional<KeyText> in =
      ReadKeyText(task, call.param[0], MissingKeyLog::kError);
  if (!in) return nullptr;
  std::string name;
  // A literal is the encoding name itself; for an identifier or attribute the name is looked up at
  // run time, and that lookup can fail.
  if (KindOf(call.param[1]) == NodeType::kStringLiteral) {
    name = call.param[1]->StringLiteral().val;
  } else {
    base::Result<std::string> name_key = GetKeyName(call.param[1]);
    if (!name_key.ok()) return nullptr;
    base::Result<std::string> got = task.GetKeyConv2Str(*name_key);
    if (!got.ok()) {
      LogDebug(got.error().message());
      return nullptr;
    }
    name = *std::move(got);
  }
  std::optional<TextEncoding> enc = TextEncodingByName(name);
  if (!enc) {
    LogDebug("unknown character encoding");
    return nullptr;
  }
  base::Result<std::string> utf8 = DecodeToUTF8(*enc, in->text);
  if (!utf8.ok()) {
    LogDebug(utf8.error().message());
    return nullptr;
  }
  WriteStr(task, in->key, *std::move(utf8));
  return nullptr;
}

PlErrorPtr ConvTraceIDW3CToDDChecking(Task& task, CallExpr& call) {
  return CheckOneKeyRef(task, call,
                        fmt::format("func {} expected 1 args", call.name));
}

// Gives the digit's value from 0 to 15 in either letter case, or -1 for another character; 'f'
// gives 5 + 10 = 15.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The decimal form of a 16-digit identifier, or of the last 16 digits of a
// 32-digit one; the first half of a 128-bit id is never looked at.
base::Result<std::string> ConvTraceW3CToDD(std::string_view id) {
  if (id.size() != 16 && id.size() != 32) {
    return base::Error::New("not trace/span id");
  }
  // Leaves a 16-digit id whole and cuts a 32-digit one to its second half. Characters in the
  // dropped half are not checked, so a non-hexadecimal one there goes unnoticed.
  id = id.substr(id.size() - 16);
  uint64_t v = 0;
  for (size_t i = 0; i < id.size(); ++i) {
    const int d = HexDigit(id[i]);
    if (d < 0) {
      // The hexadecimal reader's wording: the offending character.
      std::string msg = "encoding/hex: invalid byte: ";
      msg += base::FormatU(static_cast<unsigned char>(id[i]), true);
      return base::Error::New(std::move(msg));
    }
    // Sixteen digits of four bits fill the 64 bits exactly, so nothing is shifted out.
    // "00000000000000ff" ends as 15 * 16 + 15 = 255, and sixteen 'f' give 18446744073709551615,
    // which is why `v` is unsigned.
    v = (v << 4) | static_cast<uint64_t>(d);
  }
  return base::FormatUint(v);
}

// Replaces the id under the key by its decimal text. A missing key, a value that is not a string
// or a malformed id returns without an error and leaves the key as it was.
PlErrorPtr ConvTraceIDW3CToDD(Task& task, const CallExpr& call) {
  if (call.param.size() != 1) return nullptr;
  base::Result<std::string> key = GetKeyName(call.param[0]);
  if (!key.ok()) return nullptr;
  base::Result<KeyRef> ref = task.GetKey(*key);
  if (!ref.ok()) {
    LogDebug(ref.error().message());
    return nullptr;
  }
  if (ref->get().dtype != DType::kStr) return nullptr;
  base::Result<std::string> dd =
      ConvTraceW3CToDD(std::get<std::string>(ref->get().value));
  if (!dd.ok()) {
    LogDebug(dd.error().message());
    return nullptr;
  }
  WriteStr(task, *key, *std::move(dd));
  return nullptr;
}

// Rows stay sorted by name with no name twice. Each needs both `call` and `check`, as BuildTables
// refuses a row lacking either.
constexpr Function kFuncs[] = {
    {.name = "b64dec",
     .call = B64Dec,
     .check = B64Checking,
     .doc_zh = "### `b64dec()`\n\n函数原型：`fn b64dec(key: str)`\n\n"
               "函数说明：将 key 的值按 base64 解码后写回。\n",
     .doc_en = "### `b64dec()`\n\nPrototype: `fn b64dec(key: str)`\n\n"
               "Description: decodes the base64 text of key in place.\n",
     .category = kCategoryEncodeDecode},
    {.name = "b64enc",
     .call = B64Enc,
     .check = B64Checking,
     .doc_zh = "### `b64enc()`\n\n函数原型：`fn b64enc(key: str)`\n\n"
               "函数说明：将 key 的值按 base64 编码后写回。\n",
     .doc_en = "### `b64enc()`\n\nPrototype: `fn b64enc(key: str)`\n\n"
               "Description: replaces the text of key by its base64 form.\n",
     .category = kCategoryEncodeDecode},
    {.name = "conv_traceid_w3c_to_dd",
     .call = ConvTraceIDW3CToDD,
     .check = ConvTraceIDW3CToDDChecking,
     .doc_zh = "### `conv_traceid_w3c_to_dd()`\n\n"
               "函数原型：`fn conv_traceid_w3c_to_dd(key)`\n\n"
               "函数说明：将 16 或 32 位十六进制 trace/span id 转为十进制。\n",
     .doc_en = "### `conv_traceid_w3c_to_dd()`\n\n"
               "Prototype: `fn conv_traceid_w3c_to_dd(key)`\n\n"
               "Description: rewrites a hexadecimal trace or span id (16 or "
               "32 digits) as the decimal text of its low 64 bits.\n",
     .category = kCategoryEncodeDecode},
    {.name = "decode",
     .call = Decode,
     .check = DecodeChecking,
     .doc_zh = "### `decode()`\n\n函数原型：`fn decode(text: str, "
               "text_encode: str)`\n\n函数说明：把 gbk、gb18030、utf-16le、"
               "utf-16be 或 'utf-8' 编码的文本转为 UTF-8。\n",
     .doc_en = "### `decode()`\n\nPrototype: `fn decode(text: str, "
               "text_encode: str)`\n\nDescription: converts text in gbk, "
               "gb18030, utf-16le, utf-16be or 'utf-8' to UTF-8.\n",
     .category = kCategoryEncodeDecode},
    {.name = "format_int",
     .call = FormatInt,
     .check = FormatIntChecking,
     .doc_zh = "### `format_int()`\n\n函数原型：`fn format_int(val: int, "
               "base: int) str`\n\n函数说明：以 2 到 36 进制写出整数。\n",
     .doc_en = "### `format_int()`\n\nPrototype: `fn format_int(val: int, "
               "base: int) str`\n\nDescription: writes an integer in a base "
               "from 2 to 36.\n",
     .category = kCategoryEncodeDecode},
    {.name = "parse_int",
     .call = ParseInt,
     .check = ParseIntChecking,
     .doc_zh = "### `parse_int()`\n\n函数原型：`fn parse_int(val: str, "
               "base: int) int`\n\n函数说明：按进制读取整数（0 表示由前缀决定）。\n",
     .doc_en = "### `parse_int()`\n\nPrototype: `fn parse_int(val: str, "
               "base: int) int`\n\nDescription: reads an integer in a base "
               "(0: taken from the prefix).\n",
     .category = kCategoryEncodeDecode},
};
// Turns a misplaced or repeated row into a build failure.
static_assert(SortedUniqueNames(kFuncs));

}  // namespace

Family RegisterEncodingFuncs() { return Family{.funcs = kFuncs}; }

}  // namespace quorvane::ptinput::funcs
