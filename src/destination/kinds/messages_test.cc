// The socket, syslog and WebSocket kinds against loopback peers: our own
// TCP/UDP listeners, Debian's rsyslog and the npm `ws` server.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "src/base/json/parse.h"
#include "src/base/mutex.h"
#include "src/destination/error.h"
#include "src/destination/kinds/socket.h"
#include "src/destination/kinds/syslog.h"
#include "src/destination/sender.h"
#include "src/point/kvs.h"
#include "src/point/point_pb.h"
#include "src/testing/poll.h"
#include "src/testing/process.h"
#include "src/testing/temp_dir.h"

namespace quorvane::destination {
namespace {

using testing::PollUntil;

// The host goes in as a tag ahead of the message; an empty one is left out altogether, which gives
// the syslog cases their "-" host. The default time is 2023-11-14T22:13:20.123456789Z.
point::PBPoint LogPoint(std::string message, std::string host = "",
                        int64_t time = 1700000000123456789) {
  point::PBPoint pb;
  pb.name = "app";
  if (!host.empty()) pb.fields = point::NewTags({{"host", host}});
  pb.fields.push_back(point::NewKV("message", std::move(message)));
  pb.time = time;
  return pb;
}

// Marshals the points into the serialised form that Sender::Send takes as its body. The result is
// unwrapped unchecked, so the points must be ones that marshal.
std::string Body(std::vector<point::PBPoint> points) {
  point::PBPoints pbs;
  pbs.arr = std::move(points);
  return std::move(pbs.Marshal()).value();
}

// The parse result is unwrapped without a check, so config_json has to be valid JSON.
model::Destination Dest(std::string type, std::string config_json,
                        std::string url = "") {
  model::Destination d;
  d.id = "d1";
  d.name = "target";
  d.type = std::move(type);
  d.url = std::move(url);
  d.config = std::move(base::json::Parse(config_json)).value();
  return d;
}

// Records a refused destination as a test failure and returns null; callers assert on that before
// they use the sender.
std::shared_ptr<Sender> NewSender(const model::Destination& d) {
  auto s = Sender::New(nullptr, d);
  EXPECT_TRUE(s.ok()) << s.error().message();
  return s.ok() ? std::move(s).value() : nullptr;
}

// A loopback TCP listener that keeps what every connection sends.
class TcpSink {
 public:
  // The zeroed address asks for port 0, so the kernel picks a free one and getsockname reads it
  // back. Listening starts before the constructor returns, so a client may connect at once and
  // wait in the backlog until the thread accepts it.
  TcpSink() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    socklen_t len = sizeof(addr);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    listen(fd_, 8);
    thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
  }
  // The thread has to be joined before fd_ is closed, because Run still polls and accepts on it
  // until it sees the stop request.
  ~TcpSink() {
    thread_.request_stop();
    thread_.join();
    close(fd_);
  }
  std::string address() const {
    return "127.0.0.1:" + std::to_string(port_);
  }
  // Counts the connections accepted so far, closed ones included, since entries are not removed.
  int connections() const QV_EXCLUDES(mu_) {
    base::MutexLock lock(&mu_);
    return static_cast<int>(data_.size());
  }
  // Joins the connections in the order they were accepted, so bytes from two of them are not
  // interleaved.
  std::string data() const QV_EXCLUDES(mu_) {
    base::MutexLock lock(&mu_);
    std::string all;
    for (const std::string& d : data_) all += d;
    return all;
  }

 private:
  // fds[0] is the listener and fds[i] feeds data_[i - 1]. The two vectors grow together and never
  // shrink, which keeps that pairing valid; removing a finished connection from one would shift
  // the others' bytes.
  void Run(std::stop_token stop) {
    std::vector<pollfd> fds{{fd_, POLLIN, 0}};
    while (!stop.stop_requested()) {
      // The 20 ms timeout bounds how long an idle thread takes to notice a stop request.
      if (poll(fds.data(), fds.size(), 20) <= 0) continue;
      // The size is read afresh on every turn, so a connection accepted at index 0 is visited in
      // the same pass. Its revents is still 0 then, and it is skipped until the next poll.
      for (size_t i = 0; i < fds.size(); ++i) {
        if ((fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
        if (i == 0) {
          const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
          if (c < 0) continue;
          fds.push_back({c, POLLIN, 0});
          base::MutexLock lock(&mu_);
          data_.emplace_back();
          continue;
        }
        char buf[65536];
        const ssize_t n = read(fds[i].fd, buf, sizeof(buf));
        if (n <= 0) {
          // The entry stays in place after the peer has finished, so the indexes of the others
          // hold; its descriptor is closed when Run ends.
          fds[i].events = 0;
          continue;
        }
        base::MutexLock lock(&mu_);
        data_[i - 1].append(buf, static_cast<size_t>(n));
      }
    }
    // Starts at 1 because the listener in slot 0 is closed by the destructor.
    for (size_t i = 1; i < fds.size(); ++i) close(fds[i].fd);
  }

  int fd_;
  int port_ = 0;
  // Shared by the accepting thread, which writes data_, and the test thread, which reads it;
  // mutable so that the const readers can lock it.
  mutable base::Mutex mu_;
  std::vector<std::string> data_ QV_GUARDED_BY(mu_);  // one per connection
  std::jthread thread_;
};

// Two sends of two points must arrive as four lines on one accepted connection, which shows that
// the sender keeps its socket between sends.
TEST(SocketTest, TcpLinesOnOneConnectionAcrossSends) {
  TcpSink sink;
  auto sender = NewSender(
      Dest("socket", R"({"address":")" + sink.address() + R"("})"));
  ASSERT_NE(sender, nullptr);
  for (const char* m : {"one", "two"}) {
    SendResult r = sender->Send(base::Context(), "logging",
                                Body({LogPoint(m), LogPoint(m)}));
    ASSERT_TRUE(r.error.ok()) << r.error.message();
    // A socket has no status of its own; the sender reports success as 204.
    EXPECT_EQ(r.status, 204);
  }
  // Send can return before the sink's thread has read the bytes, so the test waits for all four
  // line feeds before it looks at the content.
  EXPECT_TRUE(PollUntil([&] {
    const std::string d = sink.data();
    return std::count(d.begin(), d.end(), '\n') == 4;
  })) << sink.data();
  EXPECT_EQ(sink.connections(), 1);
  EXPECT_NE(sink.data().find(R"("fields":{"message":"two"})"),
            std::string::npos)
      << sink.data();
  sender->Close();
}

TEST(SocketTest, EmptyBranchConnectsAndSucceeds) {
  TcpSink sink;
  auto sender = NewSender(
      Dest("socket", R"({"address":")" + sink.address() + R"("})"));
  ASSERT_NE(sender, nullptr);
  SendResult r = sender->Send(base::Context(), "logging", Body({}));
  EXPECT_TRUE(r.error.ok()) << r.error.message();
  // The sink counts a connection on its own thread, some time after the connect has succeeded,
  // hence the wait.
  EXPECT_TRUE(PollUntil([&] { return sink.connections() == 1; }));
}

// Nothing listens on the free port, so the connection is refused. The generic message with a null
// AsError sets this apart from the permanent failures tested below.
TEST(SocketTest, RefusedConnectionIsRetried) {
  const int port = testing::FreePort();
  auto sender = NewSender(Dest(
      "socket", R"({"address":"127.0.0.1:)" + std::to_string(port) + R"("})"));
  ASSERT_NE(sender, nullptr);
  SendResult r = sender->Send(base::Context(), "logging", Body({LogPoint("x")}));
  EXPECT_EQ(r.error.message(),
            "TCP / UDP Socket 投递失败，请检查目标连接、凭证与协议配置");
  EXPECT_EQ(AsError(r.error), nullptr);
}

// 65507 bytes is the largest UDP payload over IPv4: 65535 less 20 for the IP header and 8 for the
// UDP header. With the line feed, 65506 characters just fit and 65507 come to 65508.
TEST(SocketTest, UdpDatagramLimit) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // Asks for 1 MiB of receive buffer, so that a datagram of the largest size has room to queue.
  const int rcvbuf = 1 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
  const model::Destination d =
      Dest("socket", R"({"transport":"udp","encoding":"text","address":"127.0.0.1:)" +
                         std::to_string(ntohs(addr.sin_port)) + R"("})");
  // "text" writes the message and a line feed.
  auto sender = NewSender(d);
  ASSERT_NE(sender, nullptr);
  SendResult fits = sender->Send(base::Context(), "logging",
                                 Body({LogPoint(std::string(65506, 'a'))}));
  ASSERT_TRUE(fits.error.ok()) << fits.error.message();
  // Larger than the limit, so a datagram that was too long would show its real length and not be
  // cut to fit the buffer.
  std::string got(70000, '\0');
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 10000), 1);
  EXPECT_EQ(recv(fd, got.data(), got.size(), 0), 65507);

  SendResult over = sender->Send(base::Context(), "logging",
                                 Body({LogPoint(std::string(65507, 'a'))}));
  EXPECT_EQ(over.error.message(), "UDP 数据点超过 65507 字节");
  ASSERT_NE(AsError(over.error), nullptr);
  EXPECT_TRUE(AsError(over.error)->permanent);
  // The oversized point must be refused before sending: no datagram, not even a shortened one, may
  // turn up.
  EXPECT_EQ(poll(&p, 1, 100), 0);
  close(fd);
}

// The number in angle brackets is facility * 8 + 6, so facilities 16, 1, 0 and 23 give 134, 14, 6
// and 190.
TEST(SyslogTest, Frames) {
  struct Case {
    const char* label;
    point::PBPoint pt;
    int64_t facility;
    // Times are cut to microseconds and lose trailing zeros: .123456789 becomes .123456,
    // .120000000 becomes .12, and 999 ns leaves no fraction. Host characters that do not fit turn
    // into one underscore per character, not per byte, so six bytes of UTF-8 give two.
    std::string want;
  } cases[] = {
      {"facility 16, host with a space, two lines",
       LogPoint("a\nb", "web 01"), 16,
       "<134>1 2023-11-14T22:13:20.123456Z web_01 quorvane - - - a\\nb\n"},
      {"no host, carriage return", LogPoint("x\ry"), 1,
       "<14>1 2023-11-14T22:13:20.123456Z - quorvane - - - x\\ry\n"},
      {"two non-ASCII characters", LogPoint("m", "\xe4\xb8\xad\xe6\x96\x87"),
       0, "<6>1 2023-11-14T22:13:20.123456Z __ quorvane - - - m\n"},
      {"fraction trimmed", LogPoint("m", "h", 1700000000120000000), 23,
       "<190>1 2023-11-14T22:13:20.12Z h quorvane - - - m\n"},
      {"whole second", LogPoint("m", "h", 1700000000000000999), 1,
       "<14>1 2023-11-14T22:13:20Z h quorvane - - - m\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(kinds::syslog::Frame(point::Point(c.pt), c.facility), c.want);
  }
}

// JSON has no NaN, so the point cannot be encoded. Sending it again would fail in the same way,
// hence the permanent mark.
TEST(SyslogTest, UnencodablePointFailsPermanently) {
  TcpSink sink;
  auto sender = NewSender(Dest(
      "syslog", R"({"encoding":"json","address":")" + sink.address() + R"("})"));
  ASSERT_NE(sender, nullptr);
  point::PBPoint pb = LogPoint("m");
  pb.fields.push_back(point::NewKV("bad", std::numeric_limits<double>::quiet_NaN()));
  SendResult r = sender->Send(base::Context(), "logging", Body({pb}));
  EXPECT_EQ(r.error.message(), "消息编码失败");
  ASSERT_NE(AsError(r.error), nullptr);
  EXPECT_TRUE(AsError(r.error)->permanent);
}

// rsyslog takes our frames as RFC 5424 messages: the raw message and the
// fields it parsed out are written back.
TEST(SyslogTest, ReadBackByRsyslog) {
  // Declared ahead of the process, so it is destroyed after it and the directory outlasts the
  // Process object that works in it.
  testing::TempDir dir;
  const int port = testing::FreePort();
  const std::string out = dir.Join("out.log");
  {
    // The inner scope closes the stream, which puts the whole configuration on disk before
    // rsyslogd reads it.
    std::ofstream conf(dir.Join("rsyslog.conf"));
    conf << "global(workDirectory=\"" << dir.path() << "\")\n"
         << "module(load=\"imtcp\")\n"
         << "input(type=\"imtcp\" address=\"127.0.0.1\" port=\"" << port
         << "\")\n"
         << "template(name=\"raw\" type=\"string\" "
            "string=\"%rawmsg%|%pri%|%hostname%|%app-name%|%msg%\\n\")\n"
         << "*.* action(type=\"omfile\" file=\"" << out
         << "\" template=\"raw\")\n";
  }
  // With -n rsyslogd stays in the foreground, so the Process holds the daemon itself and not a
  // parent that forks and exits; -i keeps the pid file inside the temporary directory.
  testing::Process rsyslog("rsyslogd",
                           {"-n", "-f", dir.Join("rsyslog.conf"), "-i",
                            dir.Join("rsyslog.pid")});
  ASSERT_TRUE(testing::WaitForTcp(port)) << rsyslog.Stderr();
  auto sender = NewSender(Dest(
      "syslog", R"({"facility":16,"address":"127.0.0.1:)" +
                    std::to_string(port) + R"("})"));
  ASSERT_NE(sender, nullptr);
  SendResult r = sender->Send(base::Context(), "logging",
                              Body({LogPoint("a\nb", "web 01")}));
  ASSERT_TRUE(r.error.ok()) << r.error.message();
  // The raw frame comes first, then the priority, host, application name and message as rsyslog
  // parsed them. The line feed in "a\nb" travels as a backslash and an n, as a real one would end
  // the frame early.
  const std::string want =
      "<134>1 2023-11-14T22:13:20.123456Z web_01 quorvane - - - a\\nb|134|"
      "web_01|quorvane|a\\nb\n";
  // Compares the whole file, so a message split in two or an extra one fails as well.
  EXPECT_TRUE(PollUntil([&] { return testing::ReadAll(out) == want; },
                        std::chrono::seconds(30)))
      << testing::ReadAll(out) << rsyslog.Stderr();
  sender->Close();
}

// The npm `ws` server logs every message's type and text, and the close.
constexpr const char* kWsPeer = R"(
const { WebSocketServer } = require('ws');
const wss = new WebSocketServer({ host: '127.0.0.1', port: +process.argv[1] });
wss.on('connection', (ws, req) => {
  console.log('open ' + (req.headers['authorization'] || '') + ' ' +
              (req.headers['x-team'] || ''));
  ws.on('message', (data, isBinary) => {
    console.log((isBinary ? 'binary ' : 'text ') + data.length + ' ' +
                (isBinary ? '' : data.toString().trim()));
  });
  ws.on('close', (code) => console.log('close ' + code));
});
wss.on('listening', () => console.log('listening'));
)";

TEST(WebSocketTest, NpmWsPeerGetsMessagesAndNormalClose) {
  const int port = testing::FreePort();
  // Under -e there is no script path, so the port arrives as process.argv[1]. NODE_PATH lets
  // require find the ws module in the system's package directories.
  testing::Process node("node", {"-e", kWsPeer, std::to_string(port)},
                        {{"NODE_PATH", "/usr/share/nodejs:/usr/lib/nodejs"}});
  ASSERT_TRUE(testing::WaitForTcp(port)) << node.Stderr();
  struct Case {
    const char* encoding;
    const char* want;
  } cases[] = {
      {"ndjson", "text "},
      {"protobuf", "binary "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoding);
    model::Destination d = Dest(
        "websocket",
        std::string(R"({"username":"u","password":"p","headers":{"x-team":"t"},"encoding":")") +
            c.encoding + R"("})",
        "ws://127.0.0.1:" + std::to_string(port) + "/in");
    auto sender = NewSender(d);
    ASSERT_NE(sender, nullptr);
    SendResult r = sender->Send(base::Context(), "logging",
                                Body({LogPoint("m1"), LogPoint("m2")}));
    ASSERT_TRUE(r.error.ok()) << r.error.message();
    // Closing inside the loop gives each round its own close line, and the wait below counts two
    // of them.
    sender->Close();
  }
  ASSERT_TRUE(PollUntil(
      [&] {
        const std::string o = node.Stdout();
        size_t closes = 0;
        // Counts the matches by searching on from one character past the last one found.
        for (size_t at = o.find("close 1000"); at != std::string::npos;
             at = o.find("close 1000", at + 1)) {
          ++closes;
        }
        return closes == 2;
      },
      std::chrono::seconds(30)))
      << node.Stdout() << node.Stderr();
  const std::string o = node.Stdout();
  const std::string record =
      R"({"measurement":"app","tags":{},"fields":{"message":"m2"},)"
      R"("timestamp":1700000000123456789,"category":"logging"})";
  // dTpw is the base64 of "u:p", and the t is the x-team header, so both settings reached the
  // handshake.
  EXPECT_NE(o.find("open Basic dTpw t\n"), std::string::npos) << o;
  // The record is 110 characters and its line feed makes 111; the peer trims that line feed before
  // printing but counts it in the length.
  EXPECT_NE(o.find("text 111 " + record + "\n"), std::string::npos) << o;
  // The peer prints no text for a binary message, hence the space before each line feed. Two lines
  // ahead of the close show one message per point.
  EXPECT_NE(o.find("binary 32 \nbinary 32 \nclose 1000\n"), std::string::npos)
      << o;
}

}  // namespace
}  // namespace quorvane::destination
