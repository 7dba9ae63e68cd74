/*
 * Checks the MessagePack reader's limits, the conversion of Fluent Forward frames into points, and
 * the acknowledgement sent over TCP. Input is composed by joining the results of small helpers: an
 * array or map helper writes just the header with its count, so exactly that many elements must be
 * appended after it. The first tests read from memory, while the last runs an adapter on a thread
 * of its own and talks to it through a local port.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <string>
#include <thread>
#include <vector>

#include "src/base/io.h"
#include "src/source/kinds/fluent.h"
#include "src/source/listen.h"
#include "src/source/msgpack.h"
#include "src/source/source_test_util.h"
#include "src/testing/poll.h"
#include "src/testing/process.h"
#include "src/testing/tcp_conn.h"

namespace quorvane::source {
namespace {

// MessagePack bytes written out by hand, so the reader is checked against
// the format rather than against itself.
std::string Arr(size_t n) { return std::string(1, static_cast<char>(0x90 | n)); }
// The count shares its byte with the type, so it may be at most 15, as in Arr. It counts pairs:
// Map(1) is followed by one key and one value.
std::string Map(size_t n) { return std::string(1, static_cast<char>(0x80 | n)); }
// At most 31 bytes, or the length would spill into the type bits. The packed case in Frames comes
// close, with two entries of 14 bytes each.
std::string Str(std::string_view s) {
  return std::string(1, static_cast<char>(0xa0 | s.size())) + std::string(s);
}
// Valid up to 127, where the byte is its own value; higher bytes are type markers.
std::string Int(uint8_t v) { return std::string(1, static_cast<char>(v)); }
std::string Float(double d) {
  std::string out(1, static_cast<char>(0xcb));
  const uint64_t u = std::bit_cast<uint64_t>(d);
  // Highest byte first, as the format requires, whatever the machine's own byte order.
  for (int s = 56; s >= 0; s -= 8) out += static_cast<char>(u >> s);
  return out;
}
std::string Ext8(int8_t type, std::string_view data) {
  return std::string{static_cast<char>(0xc7), static_cast<char>(data.size()),
                     static_cast<char>(type)} +
         std::string(data);
}
std::string Time(uint32_t sec, uint32_t nsec) {
  // This marker implies 8 bytes of data, so no length byte is written; the 0 is the extension type
  // of an event time.
  return std::string{static_cast<char>(0xd7), 0} +
         EventTime{sec, nsec}.Marshal();
}

base::Result<MsgValue> Read(const std::string& bytes) {
  base::StringReader r(bytes);
  // The limit lies one byte past the input, so a cut value runs into the end of the input and not
  // the limit. Only a length announced beyond it, such as the 0xffffffff in Limits, reports the
  // limit.
  MsgReader reader(r, bytes.size() + 1);
  return reader.Value();
}

TEST(MsgReaderTest, Limits) {
  std::string deep64, deep65;
  for (int i = 0; i < 64; ++i) deep64 += Arr(1);
  // Must be taken before deep64 gets its innermost value, or the extra array would come after that
  // value and not around it.
  deep65 = deep64 + Arr(1);
  deep64 += Int(1);
  deep65 += Int(1);
  struct Case {
    const char* label;
    std::string bytes;
    std::string error;  // empty: reads
  };
  // 0x2711 is 10001. Only the header is supplied, so a reader that went on to the elements would
  // report an end of input and not the length. "unexpected EOF" means the input stopped inside a
  // value, "EOF" that none had begun.
  const Case cases[] = {
      {"array of 10001 refused before any element",
       std::string("\xdc\x27\x11", 3), "MessagePack 数组长度无效或超过 10000"},
      {"map of 10001", std::string("\xde\x27\x11", 3),
       "MessagePack 映射长度无效或超过 10000"},
      {"64 levels below the top", deep64, ""},
      {"65 levels", deep65, "MessagePack 数据嵌套超过 64 层"},
      {"event time of 7 bytes", Ext8(0, "1234567"), "EventTime 长度错误"},
      {"string longer than the input",
       std::string("\xdb\xff\xff\xff\xff", 5), "MessagePack 数据超过读取上限"},
      {"cut short", Arr(2) + Int(1), "unexpected EOF"},
      {"nothing", "", "EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    base::Result<MsgValue> v = Read(c.bytes);
    EXPECT_EQ(v.ok() ? "" : v.error().message(), c.error);
  }
}

TEST(MsgReaderTest, EveryCutOfAFrameFails) {
  const std::string frame = Arr(3) + Str("app") +
                            Arr(1) + Arr(2) + Time(1, 2) + Map(1) + Str("k") +
                            Str("v") + Map(1) + Str("chunk") + Str("c1");
  ASSERT_TRUE(Read(frame).ok());
  // Starts at 1 because the empty input is covered by Limits. The outer array promises three
  // elements, so no shorter prefix is a complete value.
  for (size_t n = 1; n < frame.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(Read(frame.substr(0, n)).ok());
  }
}

TEST(FluentTest, Frames) {
  struct Case {
    const char* label;
    std::string bytes;
    std::string error;
    std::vector<int64_t> times{};
    std::string chunk{};
  };
  const std::string record = Map(1) + Str("message") + Str("hi");
  // The first event time has 1 second and 1,500,000,000 nanoseconds; the excess is carried, giving
  // 2,500,000,000. Plain integers are whole seconds, so 7 becomes 7,000,000,000. A packed frame
  // carries its entries inside one string, one after another without an array around them.
  const Case cases[] = {
      {"forward with chunk",
       Arr(3) + Str("app") + Arr(2) + Arr(2) + Time(1, 1500000000) + record +
           Arr(2) + Int(7) + record + Map(1) + Str("chunk") + Str("c1"),
       "", {2500000000, 7000000000}, "c1"},
      {"message", Arr(3) + Str("app") + Int(3) + record, "", {3000000000}, ""},
      {"float time", Arr(3) + Str("app") + Float(1.5) + record,
       "strconv.ParseInt: parsing \"1.5\": invalid syntax"},
      {"five elements", Arr(5) + Str("a") + Int(1) + Int(1) + Int(1) + Int(1),
       "Forward 帧无效"},
      {"numeric tag", Arr(2) + Int(1) + Arr(0), "Forward tag 无效"},
      {"message of two", Arr(2) + Str("a") + Int(1), "Message 帧无效"},
      {"short entry", Arr(2) + Str("a") + Arr(1) + Arr(1) + Int(1),
       "Forward entry 无效"},
      {"packed", Arr(2) + Str("app") + Str(Arr(2) + Int(4) + record + Arr(2) +
                                         Int(5) + record),
       "", {4000000000, 5000000000}, ""},
      {"packed entry not an array", Arr(2) + Str("a") + Str(Int(4)),
       "PackedForward entry 无效"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    base::Result<MsgValue> v = Read(c.bytes);
    // Even the bad frames are well-formed MessagePack, so their errors must come from
    // FluentFramePoints and not from the reader.
    ASSERT_TRUE(v.ok()) << v.error().message();
    base::Result<kinds::FluentFrame> f = kinds::FluentFramePoints(*v);
    if (!c.error.empty()) {
      ASSERT_FALSE(f.ok());
      EXPECT_EQ(f.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(f.ok()) << f.error().message();
    std::vector<int64_t> times;
    for (const point::Point& p : f->points) {
      times.push_back(p.UnixNano());
      EXPECT_EQ(p.Name(), "fluent");
      EXPECT_EQ(p.GetS("message"), "hi");
      EXPECT_EQ(p.GetTag("fluent_tag"), "app");
    }
    EXPECT_EQ(times, c.times);
    // A frame without a chunk is compared as an empty string.
    EXPECT_EQ(f->chunk ? *f->chunk->str() : "", c.chunk);
  }
}

TEST(FluentTest, AckFollowsTheEmit) {
  const int port = testing::FreePort();
  Adapter a;
  a.flow = TestFlow("fluent", R"({"address":"127.0.0.1:)" +
                                  std::to_string(port) + R"("})");
  std::atomic<int> emitted{0};
  std::atomic<bool> ready{false};
  a.emit = [&](const base::Context&, model::Batch) {
    // Atomic because the adapter's side increments it while the test thread reads it.
    ++emitted;
    return base::Error();
  };
  a.ready = [&] { ready = true; };
  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::thread runner([&a, c = ctx] { (void)a.Run(c); });
  ASSERT_TRUE(testing::PollUntil([&] { return ready.load(); }));
  {
    auto conn = testing::TcpConn::Dial(port);
    ASSERT_TRUE(conn.ok());
    const std::string record = Map(1) + Str("message") + Str("hi");
    // The five-element frame is refused and ends the connection, which is what lets ReadAll
    // return.
    ASSERT_TRUE((*conn)->Send(Arr(3) + Str("app") + Arr(1) + Arr(2) +
                              Time(1, 0) + record + Map(1) + Str("chunk") +
                              Str("abc") +
                              // then a frame that ends the connection
                              Arr(5) + Int(1) + Int(1) + Int(1) + Int(1) +
                              Int(1)));
    // The whole reply is one map that echoes the chunk, so the refused frame got no answer.
    EXPECT_EQ((*conn)->ReadAll(), Map(1) + Str("ack") + Str("abc"));
  }
  EXPECT_EQ(emitted.load(), 1);
  // The runner uses the adapter and the flags above by reference, so it is stopped and joined
  // before they go.
  cancel();
  runner.join();
}

}  // namespace
}  // namespace quorvane::source
