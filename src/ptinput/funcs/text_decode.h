#pragma once

// decode()'s text decoders: GBK, GB18030 and UTF-16 of either byte order
// into UTF-8 through glibc's iconv, and a UTF-8 pass that repairs invalid
// bytes.
//
// Names are matched exactly and case-sensitively, before iconv sees them,
// because iconv itself takes any letter case and many aliases.
//
// Bytes that do not decode become U+FFFD and decoding goes on, so one bad
// byte in a record does not leave the whole text undecoded.
//
// Thread-safety: every thread keeps its own iconv descriptors (opened on
// first use, closed when the thread ends); the functions are safe to call
// from any thread.

#include <optional>
#include <string>
#include <string_view>

#include "src/base/result.h"

namespace quorvane::ptinput::funcs {

enum class TextEncoding { kGBK, kGB18030, kUTF16LE, kUTF16BE, kUTF8 };

// gbk, gb18030, utf-16le and utf-16be, each also within single quotes, and
// 'utf-8' only within them; nothing else.
std::optional<TextEncoding> TextEncodingByName(std::string_view name);

// `raw` decoded into UTF-8. A UTF-16 byte-order mark is kept as U+FEFF; the
// byte order is always the named one. Fails only when the system has no
// converter for the encoding.
base::Result<std::string> DecodeToUTF8(TextEncoding enc, std::string_view raw);

}  // namespace quorvane::ptinput::funcs
