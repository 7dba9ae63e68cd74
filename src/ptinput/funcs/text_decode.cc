/*
 * Turns text in a named encoding into UTF-8, replacing what cannot be decoded. TextEncodingByName
 * maps a name to a TextEncoding, which DecodeToUTF8 takes: UTF-8 goes through a rune-by-rune
 * repair pass, and the other four encodings through an iconv loop that resumes after each bad
 * unit. The iconv descriptors sit in a thread_local table indexed by the enum's value, so
 * kIconvNames, that table and the first four enumerators must keep the same order and length.
 */
#include "src/ptinput/funcs/text_decode.h"

#include <errno.h>
#include <iconv.h>

#include <array>
#include <cstddef>

#include "src/base/error.h"
#include "src/base/utf8.h"

namespace quorvane::ptinput::funcs {

namespace {

constexpr const char* kIconvNames[] = {"GBK", "GB18030", "UTF-16LE",
                                       "UTF-16BE"};

const iconv_t kNoDescriptor = reinterpret_cast<iconv_t>(-1);

// One thread's descriptors, one per iconv-backed encoding.
class Descriptors {
 public:
  Descriptors() { cds_.fill(kNoDescriptor); }
  ~Descriptors() {
    for (iconv_t cd : cds_) {
      if (cd != kNoDescriptor) iconv_close(cd);
    }
  }
  Descriptors(const Descriptors&) = delete;
  Descriptors& operator=(const Descriptors&) = delete;

  // The descriptor in its initial shift state, or kNoDescriptor.
  iconv_t Get(TextEncoding enc) {
    iconv_t& cd = cds_[static_cast<size_t>(enc)];
    if (cd == kNoDescriptor) {
      cd = iconv_open("UTF-8", kIconvNames[static_cast<size_t>(enc)]);
    } else {
      // A cached descriptor may still hold state from the previous text; the call with null
      // buffers resets it.
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    return cd;
  }

 private:
  std::array<iconv_t, 4> cds_;
};

std::string RepairUTF8(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  while (!raw.empty()) {
    const base::DecodedRune d = base::DecodeRune(raw);
    // Width 1 marks an invalid byte. A genuine U+FFFD in the input is three bytes wide and is
    // copied like other valid text.
    if (d.rune == base::kRuneError && d.width == 1) {
      base::AppendRune(&out, base::kRuneError);
    } else {
      out.append(raw.data(), d.width);
    }
    raw.remove_prefix(d.width);
  }
  return out;
}

}  // namespace

std::optional<TextEncoding> TextEncodingByName(std::string_view name) {
  // The size check keeps a lone quote from making size() - 2 wrap around.
  if (name.size() >= 2 && name.front() == '\'' && name.back() == '\'') {
    name = name.substr(1, name.size() - 2);
    if (name == "utf-8") return TextEncoding::kUTF8;
  }
  if (name == "gbk") return TextEncoding::kGBK;
  if (name == "gb18030") return TextEncoding::kGB18030;
  if (name == "utf-16le") return TextEncoding::kUTF16LE;
  if (name == "utf-16be") return TextEncoding::kUTF16BE;
  return std::nullopt;
}

base::Result<std::string> DecodeToUTF8(TextEncoding enc, std::string_view raw) {
  if (enc == TextEncoding::kUTF8) return RepairUTF8(raw);
  thread_local Descriptors descriptors;
  iconv_t cd = descriptors.Get(enc);
  if (cd == kNoDescriptor) {
    return base::Error::New(std::string("no converter for ") +
                            kIconvNames[static_cast<size_t>(enc)]);
  }
  const bool utf16 =
      enc == TextEncoding::kUTF16LE || enc == TextEncoding::kUTF16BE;
  std::string out;
  // Every input byte gives at most 4 output bytes (a GB18030 four-byte
  // sequence, a UTF-16 surrogate pair), and U+FFFD takes 3 per bad byte.
  out.resize(raw.size() * 2 + 16);
  char* in = const_cast<char*>(raw.data());
  size_t in_left = raw.size();
  size_t done = 0;
  while (in_left > 0) {
    if (out.size() - done < 16 || out.size() - done < in_left * 2) {
      out.resize(done + in_left * 4 + 16);
    }
    char* dst = out.data() + done;
    size_t dst_left = out.size() - done;
    const size_t rc = iconv(cd, &in, &in_left, &dst, &dst_left);
    // Progress is stored as an offset because a later resize may move the buffer that dst points
    // into.
    done = static_cast<size_t>(dst - out.data());
    if (rc != static_cast<size_t>(-1)) break;
    if (errno == E2BIG) continue;
    // EILSEQ or EINVAL (a sequence cut off at the end): one replacement for
    // the bad unit, then go on after it.
    const size_t skip = utf16 ? (in_left >= 2 ? 2 : in_left) : 1;
    // Cuts off the unused tail so that the replacement lands directly after the decoded text; the
    // next pass grows the buffer again.
    out.resize(done);
    base::AppendRune(&out, base::kRuneError);
    done = out.size();
    in += skip;
    in_left -= skip;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  out.resize(done);
  return out;
}

}  // namespace quorvane::ptinput::funcs
