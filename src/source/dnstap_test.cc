/*
 * Exercises the dnstap receiver from the inside out. Control frames and the JSON mapping are
 * checked by direct calls, and whole sessions run against a scripted connection held in memory, so
 * they need no threads or sockets. Two further tests use real sockets: one leaves a handshake half
 * done to reach the timeout, the other runs the adapter on its own thread and feeds it a capture
 * file through an external replay tool. The small frame builders are shared by all of these, and
 * expected data is produced with DnstapJson.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "dnstap/dnstap.pb.h"
#include "src/base/context.h"
#include "src/base/mutex.h"
#include "src/source/adapter.h"
#include "src/source/framestream.h"
#include "src/source/kinds/dnstap.h"
#include "src/source/source_test_util.h"
#include "src/testing/poll.h"
#include "src/testing/process.h"
#include "src/testing/tcp_conn.h"
#include "src/transport/socket.h"

namespace quorvane::source {
namespace {

using kinds::kDnstapContentType;
using kinds::kDnstapFrameBytes;

std::string Control(FsControlType type, std::vector<std::string> cts = {}) {
  // The result is a whole frame, with the escape and length in front of the payload. Tests that
  // want the bare payload for DecodeFsControl cut off the first 8 bytes.
  return EncodeFsControl(FsControl{type, std::move(cts)});
}
std::string Ready() {
  // The foreign type comes first, so an ACCEPT naming just the dnstap type shows that the receiver
  // searched the list and did not take its head or echo it.
  return Control(FsControlType::kReady,
                 {"protobuf:other", std::string(kDnstapContentType)});
}
std::string Start() {
  return Control(FsControlType::kStart, {std::string(kDnstapContentType)});
}
std::string Stop() { return Control(FsControlType::kStop); }

// A client query from 127.0.0.1:5353 at a time with nanoseconds.
std::string Message(const std::string& identity) {
  dnstap::Dnstap d;
  d.set_identity(identity);
  d.set_type(dnstap::Dnstap::MESSAGE);
  dnstap::Message* m = d.mutable_message();
  m->set_type(dnstap::Message::CLIENT_QUERY);
  m->set_socket_family(dnstap::INET);
  m->set_socket_protocol(dnstap::UDP);
  // The length 4 is needed because the address holds zero bytes; read as a C string it would stop
  // after the first byte.
  m->set_query_address(std::string("\x7f\0\0\x01", 4));
  m->set_query_port(5353);
  m->set_query_time_sec(1700000000);
  m->set_query_time_nsec(5);
  return d.SerializeAsString();
}

// The sender's side, fixed in advance; what the receiver writes is kept.
class ScriptConn final : public FsConn {
 public:
  // in_ is declared before r_, so it is already filled when r_ is built from it. Swapping the two
  // members would break this.
  explicit ScriptConn(std::string in) : in_(std::move(in)), r_(in_) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    return r_.Read(buf, n);
  }
  base::Error Write(std::string_view data) override {
    // Writes succeed without exception, so a session on this connection can fail only through what
    // it reads or through the adapter.
    written += data;
    return base::Error();
  }
  // Nothing to time here: a read finds the scripted bytes or their end and never waits.
  void SetTimeout(int) override {}
  std::string written;

 private:
  std::string in_;
  base::StringReader r_;
};

struct Served {
  std::vector<std::string> data;  // the batches' data, in order
  std::string written;            // the control frames answered
  std::string error;
};

// Runs one session to its end on the calling thread. This works because the script is finite: once
// it is used up, the read fails and DnstapServe returns.
Served Serve(const std::string& input) {
  Recorder rec;
  Adapter a = rec.Make("dnstap", R"({"address":"127.0.0.1:0"})");
  ScriptConn conn(input);
  Served out;
  // Even a clean session returns an error: after STOP has been answered the text is "EOF", so
  // callers compare the message and do not test for success.
  out.error =
      kinds::DnstapServe(a, base::Context(), conn, 1000).message();
  out.written = conn.written;
  for (const model::Batch& b : rec.batches) {
    EXPECT_EQ(b.format, "json");
    EXPECT_TRUE(b.tags.empty());
    EXPECT_EQ(b.category, "");
    // A batch without data shows up as an empty string and fails the caller's comparison.
    out.data.push_back(b.data.value_or(""));
  }
  return out;
}

TEST(FrameStreamTest, ControlFramesRoundTripAndEveryCutFails) {
  const FsControl ready{FsControlType::kReady, {"a", "bc"}};
  const std::string frame = EncodeFsControl(ready);
  // Escape, length, then the payload.
  ASSERT_EQ(frame.substr(0, 4), std::string(4, '\0'));
  // Drops the 4 escape bytes and the 4 length bytes, since the decoder takes the payload alone.
  const std::string payload = frame.substr(8);
  base::Result<FsControl> back = DecodeFsControl(payload);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->content_types, ready.content_types);
  EXPECT_TRUE(back->type == FsControlType::kReady);
  for (size_t n = 0; n < payload.size(); ++n) {
    // The type takes 4 bytes, and each content type takes 8 bytes plus its text. A cut at 4 is
    // therefore a valid READY without content types, and one at 4 + 8 + 1 = 13 a valid READY with
    // just "a". The full payload is 13 + 8 + 2 = 23 bytes, and the other cuts fall inside a field.
    if (n == 4 || n == 13) continue;  // whole fields end there
    EXPECT_FALSE(DecodeFsControl(payload.substr(0, n)).ok()) << n;
  }
}

TEST(FrameStreamTest, BadControlPayloads) {
  // Big-endian 6 as a payload of its own. The explicit length keeps the leading zero bytes.
  const std::string u32_6 = std::string("\0\0\0\x06", 4);
  // Most of these payloads come from the encoder itself, so EncodeFsControl must go on writing
  // combinations that the decoder refuses. The 257-byte name is one byte over the limit.
  const struct {
    const char* label;
    std::string payload;
  } cases[] = {
      {"unknown type", u32_6},
      {"unknown field",
       Control(FsControlType::kStart).substr(8) + std::string("\0\0\0\x02\0\0\0\0", 8)},
      {"content type on STOP", Control(FsControlType::kStop, {"x"}).substr(8)},
      {"two content types on START",
       Control(FsControlType::kStart, {"x", "y"}).substr(8)},
      {"content type over 256 bytes",
       Control(FsControlType::kReady, {std::string(257, 'x')}).substr(8)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(DecodeFsControl(c.payload).error().message(),
              "frame streams: invalid control frame");
  }
}

TEST(DnstapTest, MessageInTheJsonMapping) {
  base::Result<std::string> json = kinds::DnstapJson(Message("ns1"));
  ASSERT_TRUE(json.ok()) << json.error().message();
  // Protobuf's JSON mapping writes bytes as base64, so "ns1" becomes "bnMx" and 7f 00 00 01
  // becomes "fwAAAQ==". The 64-bit seconds become a string, while the 32-bit port and nanoseconds
  // stay numbers.
  EXPECT_EQ(*json,
            R"({"identity":"bnMx","message":{"type":"CLIENT_QUERY",)"
            R"("socketFamily":"INET","socketProtocol":"UDP","queryAddress":"fwAAAQ==",)"
            R"("queryPort":5353,"queryTimeSec":"1700000000","queryTimeNsec":5},)"
            R"("type":"MESSAGE"})");
  // The message type is required.
  EXPECT_FALSE(kinds::DnstapJson("").ok());
  // Both bytes have the varint continuation bit set, so the field tag never ends and parsing
  // fails.
  EXPECT_FALSE(kinds::DnstapJson("\xff\xff").ok());
}

TEST(DnstapTest, Sessions) {
  const std::string accept =
      Control(FsControlType::kAccept, {std::string(kDnstapContentType)});
  const std::string finish = Control(FsControlType::kFinish);
  const std::string m1 = Message("a"), m2 = Message("b");
  // Expected data comes from DnstapJson, so the table below is about the session; the JSON text
  // itself is pinned by MessageInTheJsonMapping.
  const std::string j1 = *kinds::DnstapJson(m1), j2 = *kinds::DnstapJson(m2);
  // A frame of exactly the buffer's size: a message padded with an unknown
  // field, which the decoder skips.
  std::string full = Message("c");
  // The 5 bytes are the 2 of the field tag and the 3 of the length. A 3-byte varint covers
  // paddings from 16384 to 2097151; outside that range the size check below fails.
  const size_t pad = kDnstapFrameBytes - full.size() - 5;
  // The tag is 999 << 3 | 2 = 7994. Its low seven bits, 0x3a, with the continuation bit give 0xba,
  // and the rest, 62, is 0x3e.
  full += std::string("\xba\x3e", 2);  // field 999, length-delimited
  for (size_t v = pad; v != 0; v >>= 7) {  // its length, 3 bytes of varint
    // Seven bits at a time, lowest first, with the top bit set while more follow: 300 would give
    // 0xac, then 0x02.
    full += static_cast<char>((v & 0x7f) | (v >= 0x80 ? 0x80 : 0));
  }
  full += std::string(pad, 'x');
  ASSERT_EQ(full.size(), kDnstapFrameBytes);
  const std::string jfull = *kinds::DnstapJson(full);

  // The written frames tell how far a session got: none if READY was not accepted, ACCEPT alone if
  // it broke off before STOP, ACCEPT and FINISH if STOP was answered. The data tells which
  // messages were emitted before the end, and an error later in the stream must not take them
  // back. The size limit applies to the payload, without its length prefix. The cut frame keeps 9
  // bytes, the 4 of the length and 5 of the message, so the input ends inside a frame and the
  // error is "unexpected EOF" and not "EOF".
  const struct {
    const char* label;
    std::string input;
    std::vector<std::string> data;
    std::string written;
    std::string error;
  } cases[] = {
      {"messages in order, STOP answered with FINISH",
       Ready() + Start() + EncodeFsData(m1) + EncodeFsData(m2) + Stop(),
       {j1, j2}, accept + finish, "EOF"},
      {"START without a content type",
       Ready() + Control(FsControlType::kStart) + EncodeFsData(m1) + Stop(),
       {j1}, accept + finish, "EOF"},
      {"another content type is refused",
       Control(FsControlType::kReady, {"protobuf:other"}) + Start(), {}, "",
       "frame streams: content type not offered"},
      {"START of another content type",
       Ready() + Control(FsControlType::kStart, {"protobuf:other"}), {}, accept,
       "frame streams: content type not offered"},
      {"data before the handshake", EncodeFsData(m1), {}, "",
       "frame streams: data frame before START"},
      {"START before READY", Start(), {}, "",
       "frame streams: unexpected control frame"},
      {"a frame of the buffer's size",
       Ready() + Start() + EncodeFsData(full) + Stop(), {jfull},
       accept + finish, "EOF"},
      {"one byte more ends the connection",
       Ready() + Start() + EncodeFsData(m1) + EncodeFsData(full + "x") + Stop(),
       {j1}, accept, "frame streams: data frame too large"},
      {"an invalid message ends the connection, the ones before stay",
       Ready() + Start() + EncodeFsData(m1) + EncodeFsData("\xff") +
           EncodeFsData(m2) + Stop(),
       {j1}, accept, "dnstap: invalid protobuf message"},
      {"a cut frame", Ready() + Start() + EncodeFsData(m1).substr(0, 9), {},
       accept, "unexpected EOF"},
      {"closed without STOP", Ready() + Start() + EncodeFsData(m1), {j1},
       accept, "EOF"},
      {"READY again after START",
       Ready() + Start() + Ready(), {}, accept,
       "frame streams: unexpected control frame"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Served got = Serve(c.input);
    EXPECT_EQ(got.error, c.error);
    EXPECT_EQ(got.data, c.data);
    EXPECT_EQ(got.written, c.written);
  }
}

TEST(DnstapTest, ASilentSenderIsDroppedAfterTheHandshakeTimeout) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  // Stays open until the test ends, so the receiver meets silence and not an end of input. Closing
  // it early would let the test pass without the timeout.
  transport::Fd peer(fds[1]);
  base::Result<std::unique_ptr<transport::Stream>> stream =
      transport::Stream::Server(transport::Fd(fds[0]), "peer", nullptr);
  ASSERT_TRUE(stream.ok());
  // Half a handshake: READY arrives, START never does.
  const std::string ready = Ready();
  // Written before anyone reads, on the same thread; the few bytes fit in the socket's buffer, so
  // the call does not block.
  ASSERT_EQ(::write(peer.get(), ready.data(), ready.size()),
            static_cast<ssize_t>(ready.size()));
  Recorder rec;
  // No address in the settings: the connection is handed over ready-made and nothing has to
  // listen.
  Adapter a = rec.Make("dnstap", "{}");
  // Passes everything through to the stream, above all SetTimeout, which ScriptConn ignores. It
  // holds a reference, so the stream must outlive it.
  class Conn final : public FsConn {
   public:
    explicit Conn(transport::Stream& s) : s_(s) {}
    base::Result<size_t> Read(char* b, size_t n) override { return s_.Read(b, n); }
    base::Error Write(std::string_view d) override { return s_.Write(d); }
    void SetTimeout(int ms) override { s_.SetTimeout(ms); }

   private:
    transport::Stream& s_;
  } conn(**stream);
  // The last argument bounds the handshake. Without a working bound this call would hang, as it
  // runs on the test's own thread.
  const base::Error err = kinds::DnstapServe(a, base::Context(), conn, 200);
  EXPECT_FALSE(err.ok());
  EXPECT_TRUE(rec.batches.empty());
}

// A capture file as the Frame Streams file writer makes it: START with the
// content type, the data frames, STOP.
std::string CaptureFile(const std::vector<std::string>& messages) {
  // No READY here: a file has no receiver to negotiate with, so it begins at START.
  std::string out = Start();
  for (const std::string& m : messages) out += EncodeFsData(m);
  return out + Stop();
}

TEST(DnstapTest, ReplayedCaptureOverTcp) {
  // The shell's lookup returns non-zero when the tool is not on the path; the test is then skipped
  // and not failed.
  if (std::system("command -v fstrm_replay >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "fstrm_replay (Debian fstrm-bin) is not installed";
  }
  // The process id keeps test processes running at the same time out of each other's files.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() /
      ("dnstap_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::vector<std::string> messages;
  std::vector<std::string> want;
  for (int i = 0; i < 5; ++i) {
    messages.push_back(Message("ns" + std::to_string(i)));
    want.push_back(*kinds::DnstapJson(messages.back()));
  }
  const std::string file = (dir / "capture.fstrm").string();
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the replay tool opens it.
  std::ofstream(file, std::ios::binary) << CaptureFile(messages);

  // Chosen up front because both the flow's settings and the tool's arguments must name the same
  // port.
  const int port = testing::FreePort();
  Adapter a;
  a.flow = TestFlow("dnstap", R"({"address":"127.0.0.1:)" +
                                  std::to_string(port) + R"("})");
  base::Mutex mu;
  std::vector<std::string> got;
  std::atomic<bool> ready{false};
  a.emit = [&](const base::Context&, model::Batch b) {
    // emit runs on the adapter's side while the test thread later reads the list, so both take the
    // lock.
    base::MutexLock lock(&mu);
    got.push_back(b.data.value_or(""));
    return base::Error();
  };
  a.ready = [&] { ready = true; };
  auto [ctx, cancel] = base::WithCancel(base::Context());
  // The thread uses the adapter by reference, and through its hooks the locals above, so it must
  // be joined before they go out of scope.
  std::thread runner([&a, c = ctx] { (void)a.Run(c); });
  // The tool may connect only once the adapter listens; started earlier, it could be refused.
  ASSERT_TRUE(testing::PollUntil([&] { return ready.load(); }));
  testing::Process replay("fstrm_replay",
                          {"-t", std::string(kDnstapContentType), "-r", file,
                           "-a", "127.0.0.1", "-p", std::to_string(port)});
  // The replay ends once its STOP has been answered.
  EXPECT_EQ(replay.Wait(), 0) << replay.Stderr();
  {
    base::MutexLock lock(&mu);
    // Comparing the whole lists checks order, loss and duplicates at once.
    EXPECT_EQ(got, want);
  }
  // Must come before the join, which would otherwise wait for a Run that has no reason to return.
  cancel();
  runner.join();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quorvane::source
