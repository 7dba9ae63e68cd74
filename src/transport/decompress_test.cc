/*
 * Feeds the gzip and zstd readers valid, empty, cut and corrupt input and compares the result with
 * the expected text and error. The table cases go through Inflate, which opens the chosen reader
 * over the string, drains it and turns a failure of either step into an error text. Good input is
 * made on the spot with Gzip and zstd's one-shot call, then joined, cut or altered.
 */
#include "src/transport/decompress.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <string>

#include "src/transport/gzip.h"

namespace quorvane::transport {
namespace {

std::string Must(base::Result<std::string> r) {
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? *r : std::string();
}

// The whole stream through a reader, or the first error's text.
std::string Inflate(const std::string& in, bool zstd,
                    std::string* err = nullptr) {
  // Declared before the reader, so it is destroyed after it, as the reader needs.
  base::StringReader src(in);
  auto r = zstd ? NewZstdReader(src) : NewGzipReader(src);
  // The gzip reader can fail here already, as for an empty source; a cut body or a bad checksum
  // shows up in the read below.
  if (!r.ok()) {
    if (err) *err = r.error().message();
    return "";
  }
  base::Result<std::string> out = base::ReadAtMost(**r, size_t{1} << 30);
  if (!out.ok()) {
    if (err) *err = out.error().message();
    return "";
  }
  return *out;
}

std::string Zstd(const std::string& data, int level = 3) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  const size_t n =
      ZSTD_compress(out.data(), out.size(), data.data(), data.size(), level);
  // The return value is either the compressed size or an error code, so it is checked before it
  // becomes the string's length.
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

TEST(DecompressTest, Gzip) {
  const std::string text(200000, 'a');
  const std::string one = Must(Gzip(text));
  const std::string two = Must(Gzip("hello "));
  std::string flipped = one;
  // A member ends in four CRC bytes and four length bytes, so size - 6 hits the third CRC byte and
  // leaves the deflate data intact.
  flipped[flipped.size() - 6] ^= 0x01;  // the CRC
  struct Case {
    const char* label;
    std::string in;
    std::string want;
    const char* err;
  } cases[] = {
      {"one member", one, text, ""},
      {"members one after another", two + Must(Gzip("world")), "hello world",
       ""},
      {"empty", "", "", "EOF"},
      {"not gzip", "hello world", "", "gzip: invalid header"},
      {"short header", "\x1f\x8b\x08", "", "unexpected EOF"},
      {"cut stream", one.substr(0, one.size() / 2), "", "unexpected EOF"},
      {"bad checksum", flipped, "", "gzip: invalid checksum"},
      {"junk after a member", two + "xy", "", "gzip: invalid header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string err;
    EXPECT_TRUE(Inflate(c.in, false, &err) == c.want);
    EXPECT_EQ(err, c.err);
  }
}

TEST(DecompressTest, Zstd) {
  const std::string text(300000, 'z');
  const std::string frame = Zstd(text);
  // A frame with no content that declares a 64 MiB window.
  const std::string wide("\x28\xb5\x2f\xfd\x00\x80\x01\x00\x00", 9);
  struct Case {
    const char* label;
    std::string in;
    std::string want;
    const char* err;  // prefix
  } cases[] = {
      {"one frame", frame, text, ""},
      {"two frames", Zstd("ab") + Zstd("cd"), "abcd", ""},
      {"empty", "", "", ""},
      {"cut frame", frame.substr(0, frame.size() - 3), "", "unexpected EOF"},
      {"not zstd", "hello", "", "zstd: "},
      {"window above the limit", wide, "", "zstd: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string err;
    EXPECT_TRUE(Inflate(c.in, true, &err) == c.want);
    EXPECT_EQ(err.substr(0, std::string(c.err).size()), c.err) << err;
    // An empty prefix matches whatever text there is, so success needs this exact check.
    if (*c.err == 0) {
      EXPECT_EQ(err, "");
    }
  }
  // The same frame within the limit decodes.
  base::StringReader src(wide);
  auto r = NewZstdReader(src, size_t{64} << 20);
  ASSERT_TRUE(r.ok());
  base::Result<std::string> out = base::ReadAtMost(**r, 10);
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(*out, "");
}

}  // namespace
}  // namespace quorvane::transport
