/*
 * Builds Beats frames by hand, runs them through kinds::ReadBeats from an in-memory string and
 * compares what comes out. ReadAll collects the emitted batches, the acknowledgement bytes and the
 * final error, so one comparison covers all three. The small helpers nest: a compressed frame can
 * wrap the output of any other helper, itself included. Every read here ends in an error text, and
 * "EOF" is the one for input that stops cleanly between frames.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "src/base/io.h"
#include "src/source/kinds/logstash.h"

namespace quorvane::source {
namespace {

// Big-endian, as the protocol's integers are: 258 becomes the bytes 0, 0, 1, 2. The casts keep the
// low eight bits of each shift.
std::string U32(uint32_t v) {
  return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 8), static_cast<char>(v)};
}
// The header takes 10 bytes: version, type, sequence and length. Json(6, "{}") is therefore 12
// bytes long.
std::string Json(uint32_t seq, std::string_view body) {
  return "2J" + U32(seq) + U32(static_cast<uint32_t>(body.size())) +
         std::string(body);
}
std::string Compressed(const std::string& content) {
  // compressBound gives the worst-case size, and compress2 then stores the real one in `n`. The
  // buffer must be shrunk before its size goes into the frame, or the length would count unused
  // zero bytes.
  uLongf n = compressBound(content.size());
  std::string out(n, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &n,
                      reinterpret_cast<const Bytef*>(content.data()),
                      content.size(), 6),
            Z_OK);
  out.resize(n);
  return "2C" + U32(static_cast<uint32_t>(out.size())) + out;
}

struct Read {
  std::vector<std::string> batches;
  std::string acks;
  std::string error;
};

Read ReadAll(const std::string& input) {
  Read out;
  base::StringReader r(input);
  const base::Error err = kinds::ReadBeats(
      r, 0,
      [&](model::Batch b) {
        EXPECT_EQ(b.format, "json");
        out.batches.push_back(*b.data);
        return base::Error();
      },
      [&](std::string_view a) {
        // Acknowledgements are joined in the order written, so a missing, extra or reordered one
        // changes the string.
        out.acks += a;
        return base::Error();
      });
  out.error = err.message();
  return out;
}

TEST(BeatsTest, Frames) {
  // Three layers around one JSON frame are still accepted; the fourth, added below, is refused.
  std::string nested = Json(9, "{}");
  for (int i = 0; i < 3; ++i) nested = Compressed(nested);
  std::string too_deep = Compressed(nested);
  struct Case {
    const char* label;
    std::string input;
    std::vector<std::string> batches;
    std::string acks;
    std::string error;
  };
  // An acknowledgement repeats the version of its frame, so "1D" is answered with "1A". The window
  // frame itself yields neither batch nor acknowledgement. The cut case keeps 11 of 12 bytes and
  // loses the closing brace. The oversize cases stop right after the number they declare, so the
  // refusal has to come from that number, before a payload is read; otherwise the error would be
  // an unexpected end.
  const Case cases[] = {
      {"a window of three", "2W" + U32(3) + Json(1, "{\"a\":1}") + Json(2, "{}") +
                                Json(3, "[]"),
       {"{\"a\":1}", "{}", "[]"},
       "2A" + U32(1) + "2A" + U32(2) + "2A" + U32(3), "EOF"},
      {"compressed window", Compressed("2W" + U32(2) + Json(4, "{}") + Json(5, "{}")),
       {"{}", "{}"}, "2A" + U32(4) + "2A" + U32(5), "EOF"},
      {"three levels", nested, {"{}"}, "2A" + U32(9), "EOF"},
      {"four levels", too_deep, {}, "", "Beats 压缩嵌套过深"},
      {"cut inside compressed content", Compressed(Json(6, "{}").substr(0, 11)),
       {}, "", "unexpected EOF"},
      {"key/value pairs sorted", "1D" + U32(7) + U32(2) + U32(7) + "message" +
                                     U32(2) + "hi" + U32(4) + "host" + U32(1) + "h",
       {"{\"host\":\"h\",\"message\":\"hi\"}"}, "1A" + U32(7), "EOF"},
      {"json over 32 MiB", "2J" + U32(1) + U32((32u << 20) + 1), {}, "",
       "Beats JSON 过大"},
      {"too many pairs", "1D" + U32(1) + U32(10001), {}, "", "Beats 字段数量无效"},
      {"pair over 1 MiB", "1D" + U32(1) + U32(1) + U32((1u << 20) + 1), {}, "",
       "Beats 字段过大"},
      {"compressed over 32 MiB", "2C" + U32((32u << 20) + 1), {}, "",
       "Beats 压缩帧过大"},
      {"version 3", "3J", {}, "", "Beats 版本无效"},
      {"unknown type", "2X", {}, "", "Beats 帧类型无效"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Read got = ReadAll(c.input);
    EXPECT_EQ(got.batches, c.batches);
    EXPECT_EQ(got.acks, c.acks);
    EXPECT_EQ(got.error, c.error);
  }
}

TEST(BeatsTest, JsonOfExactly32MiBIsTaken) {
  // Braces around spaces are still valid JSON, and the body is 33,554,432 bytes long. One byte
  // more is refused in the table above.
  std::string body(32u << 20, ' ');
  body.front() = '{';
  body.back() = '}';
  const Read got = ReadAll(Json(1, body));
  EXPECT_EQ(got.batches.size(), 1u);
  EXPECT_EQ(got.error, "EOF");
}

}  // namespace
}  // namespace quorvane::source
