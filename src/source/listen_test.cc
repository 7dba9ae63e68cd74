/*
 * Checks record framing, the StatsD and syslog parsers, and the listener over real loopback
 * sockets. The framing and parser tests are tables fed straight to the functions, with no socket.
 * The listener tests start an adapter through Running, which runs it on its own thread and waits
 * until it is ready, and then send with logger, loggen, npm clients, openssl or plain sockets. A
 * Sink shared by the adapter's threads and the test collects the emitted batches, so a test
 * usually polls it until the expected number is there. Tests that need loggen or an npm peer are
 * skipped when it is absent.
 */
#include "src/source/listen.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "src/base/context.h"
#include "src/base/mutex.h"
#include "src/base/strconv.h"
#include "src/point/decode.h"
#include "src/point/encoding.h"
#include "src/source/adapter.h"
#include "src/source/kinds/statsd.h"
#include "src/source/kinds/syslog.h"
#include "src/source/source_test_util.h"
#include "src/testing/poll.h"
#include "src/testing/process.h"
#include "src/testing/tcp_conn.h"
#include "src/testing/test_pki.h"

namespace quorvane::source {
namespace {

using std::chrono::seconds;

// --- Framing ---

struct Framed {
  std::vector<std::string> records;
  std::string error;  // the error that ended the stream, "EOF" at the end
};

// Reads until Next fails. The end of the stream is also reported as an error, so the loop ends for
// every finite input and `error` is always filled.
Framed Frame(const std::string& input, bool octet) {
  base::StringReader r(input);
  RecordReader reader(r, octet);
  Framed out;
  for (;;) {
    base::Result<std::string> rec = reader.Next();
    if (!rec.ok()) {
      out.error = rec.error().message();
      return out;
    }
    out.records.push_back(*rec);
  }
}

TEST(RecordReaderTest, Cases) {
  // One byte short of the limit, since the line feed counts too: 1048575 bytes plus "\n" is
  // exactly 1048576 and passes, while the "y" of the last case makes it 1048577.
  const std::string mib_line(kMaxRecordBytes - 1, 'x');
  struct Case {
    const char* label;
    std::string input;
    bool octet;
    std::vector<std::string> records;
    std::string error;
  };
  // The refusals come from different checks. "1048577" is one above the largest count, "1a" fails
  // as a number, and "1234567890 " is 11 bytes with its space, so it is refused for its length
  // before its value is looked at. In "5 hello3 abc" the second frame starts directly after the
  // fifth byte of the first.
  const Case cases[] = {
      {"lines", "a\nb\r\n\r\nc", false, {"a", "b", "", "c"}, "EOF"},
      {"line end only", "\n", false, {""}, "EOF"},
      {"octet frame then frame", "5 hello3 abc", true, {"hello", "abc"}, "EOF"},
      {"octet frame then line", "5 hello<13>x\n", true, {"hello", "<13>x"},
       "EOF"},
      {"count zero", "0 x", true, {}, "Syslog 长度无效"},
      {"count too large", "1048577 x", true, {}, "Syslog 长度无效"},
      {"count not a number", "1a x", true, {}, "Syslog 长度无效"},
      {"prefix of ten digits", "1234567890 x", true, {}, "Syslog 长度超限"},
      {"short frame", "5 hel", true, {}, "unexpected EOF"},
      {"digits read as a line without octet counting", "5 hello\n", false,
       {"5 hello"}, "EOF"},
      {"a full record", mib_line + "\nnext\n", false, {mib_line, "next"},
       "EOF"},
      {"one byte over", mib_line + "y\n", false, {}, "记录超过 1 MiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Framed got = Frame(c.input, c.octet);
    EXPECT_EQ(got.records, c.records);
    EXPECT_EQ(got.error, c.error);
  }
}

// --- Parsers ---

TEST(StatsdTest, Lines) {
  struct Case {
    const char* label;
    std::string record;
    std::string want;  // the points' line protocol without times, or error
  };
  // A sample rate scales a counter but not a timer: 1 at rate 0.5 becomes 1 / 0.5 = 2, while the
  // timer keeps its 12 and gets the weight 1 / 0.25 = 4. A tag without a colon has an empty value,
  // hence "flag=". A sign makes a gauge incremental. In the last case one bad line refuses the
  // whole record, although its first line is good.
  const Case cases[] = {
      {"counter with rate", "x:1|c|@0.5", "x,metric_type=counter value=2"},
      {"timer with tags", "t:12|ms|@0.25|#env:prod,flag",
       "t,env=prod,flag=,metric_type=ms weight=4,value=12"},
      {"set", "users:alice|s", "users,metric_type=set set_value=\"alice\",value=1"},
      {"incremental gauge", "g:-3|g",
       "g,metric_type=g,metric_kind=incremental value=-3"},
      {"absolute gauge", "g:3|g", "g,metric_type=g,metric_kind=absolute value=3"},
      {"tag metric_type wins", "c:1|c|#metric_type=x,metric_type:mine",
       "c,metric_type=x=,metric_type=mine value=1"},
      {"blank", " \n \t\n", ""},
      {"type in capitals", "x:1|C", "StatsD 类型无效"},
      {"no bar", "x:1", "StatsD 格式无效"},
      {"no colon", "x", "StatsD 名称无效"},
      {"rate zero", "x:1|c|@0", "StatsD 采样率无效"},
      {"rate above one", "x:1|c|@1.5", "StatsD 采样率无效"},
      {"value not a number", "x:abc|c",
       "strconv.ParseFloat: parsing \"abc\": invalid syntax"},
      {"second line bad", "a:1|c\nb|c", "StatsD 名称无效"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    base::Result<std::vector<point::Point>> pts = kinds::StatsdPoints(c.record);
    if (!pts.ok()) {
      // For a refused record `want` holds the error text. If a case that should parse is refused
      // instead, the comparison fails here and shows that error.
      EXPECT_EQ(pts.error().message(), c.want);
      continue;
    }
    std::string got;
    for (const point::Point& p : *pts) {
      if (!got.empty()) got += "\n";
      got += p.Name();
      for (const point::Field& f : p.Tags()) {
        got += "," + f.key + "=" + std::string(point::TagText(f));
      }
      std::string fields;
      for (const point::Field& f : p.Fields()) {
        if (!fields.empty()) fields += ",";
        fields += f.key + "=";
        // Only doubles and strings are rendered. A field of another type would leave nothing after
        // its "=", so the comparison with `want` would show it.
        const point::Value v = point::Raw(f);
        if (const double* d = std::get_if<double>(&v)) {
          fields += base::FormatFloatV(*d);
        } else if (const std::string* s = std::get_if<std::string>(&v)) {
          fields += "\"" + *s + "\"";
        }
      }
      got += " " + fields;
    }
    EXPECT_EQ(got, c.want);
  }
}

// The priority holds two numbers, facility * 8 + severity, so 34 gives 4 and 2. The nil marks "-"
// are kept as text in the fields and not turned into missing values.
TEST(SyslogTest, Rfc5424) {
  base::Result<point::Point> pt = kinds::SyslogPoint(
      "<34>1 2003-10-11T22:14:15.003Z mymachine su - ID47 - 'su root' failed",
      "127.0.0.1:5000");
  ASSERT_TRUE(pt.ok()) << pt.error().message();
  EXPECT_EQ(pt->Name(), "syslog");
  EXPECT_EQ(pt->GetI("facility"), 4);
  EXPECT_EQ(pt->GetI("severity"), 2);
  EXPECT_EQ(pt->GetS("hostname"), "mymachine");
  EXPECT_EQ(pt->GetS("appname"), "su");
  EXPECT_EQ(pt->GetS("procid"), "-");
  EXPECT_EQ(pt->GetS("msgid"), "ID47");
  EXPECT_EQ(pt->GetS("structured_data"), "-");
  EXPECT_EQ(pt->GetS("message"), "'su root' failed");
  EXPECT_EQ(pt->GetTag("source_ip"), "127.0.0.1:5000");
  // The expected time is written in milliseconds and scaled to nanoseconds, so the .003 of the
  // timestamp must survive the parse.
  EXPECT_EQ(pt->UnixNano(), int64_t{1065910455003} * 1000000);
}

TEST(SyslogTest, Forms) {
  // Taken before any record is parsed: a point that gets the time of parsing cannot be older than
  // this, while one that keeps a date from its record is expected to be.
  const int64_t before =
      std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count();
  struct Case {
    const char* label;
    std::string record;
    std::string error;       // empty: parses
    std::string message;     // the field message
    std::string structured;  // the field structured_data, RFC 5424 only
    bool parse_time;         // the point has the time of parsing
  };
  // The two RFC 3164 dates differ by one space. "Feb  5" is read as a date, but "Feb   5" is not:
  // its record still parses with the same message and the point gets the time of parsing. In the
  // escaped case the "]" behind the backslash does not close the element, so both bracketed parts
  // stay in the structured data.
  const Case cases[] = {
      {"nil time, no message", "<13>1 - h a p m -", "", "", "-", true},
      {"escaped bracket", R"(<13>1 - h a p m [x a="\]"][y] hi)", "", "hi",
       R"([x a="\]"][y])", true},
      {"rfc3164 one-digit day", "<13>Feb  5 10:01:02 host app: text", "",
       "app: text", "", false},
      {"rfc3164 three spaces", "<13>Feb   5 10:01:02 host app: text", "",
       "app: text", "", true},
      {"rfc3164 with a year", "<13>Feb 2024 5 10:01:02 host x", "Syslog 格式无效", "", "", false},
      {"priority of four digits", "<1234>1 - h a p m - x", "Syslog 格式无效", "", "", false},
      {"line feed at the end", "<13>1 - h a p m - x\n", "Syslog 格式无效", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    base::Result<point::Point> pt = kinds::SyslogPoint(c.record, "r");
    if (!c.error.empty()) {
      ASSERT_FALSE(pt.ok());
      EXPECT_EQ(pt.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(pt.ok()) << pt.error().message();
    EXPECT_EQ(pt->GetS("message"), c.message);
    if (!c.structured.empty()) {
      EXPECT_EQ(pt->GetS("structured_data"), c.structured);
    }
    EXPECT_EQ(pt->UnixNano() >= before, c.parse_time) << pt->UnixNano();
  }
}

// Two matchers for the same syntax must agree on whether a record matches and, if it does, on its
// groups. No expected result is written down, so a new input can be added without working out its
// outcome; a mistake common to both would go unseen.
TEST(SyslogTest, HandMatcherAgreesWithThePattern) {
  // The inputs sit where a hand-written matcher and a pattern tend to part: escapes and line feeds
  // inside brackets, elements left open, a missing or doubled space, tab and vertical tab between
  // fields, priorities of no digits or four, bytes that are not valid UTF-8, and the empty string.
  const std::string cases[] = {
      "<34>1 2003-10-11T22:14:15.003Z mymachine su - ID47 - 'su root' failed",
      "<165>1 t h a p m [ex@1 a=\"b\\]c\"][x y=\"z\"] msg",
      "<165>1 t h a p m [ex@1 a=\"b\\]c\"][x y=\"z\"]",
      "<165>1 t h a p m [a][b]c msg",
      "<165>1 t h a p m [a] ",
      "<165>1 t h a p m -",
      "<165>1 t h a p m -x",
      "<165>1 t h a p m - ",
      "<165>1 t h a p m - a\nb",
      "<165>1 t h a p m [a\nb] m",
      "<165>1 t h a p m [a\\\nb] m",
      "<165>1 t h a p m [a\\",
      "<165>1 t h a p m [a",
      "<165>1 t h a p m ",
      "<165>1 t h a p  m -",
      "<165>1 t\th a p m -",
      "<165>1 t\vh a p m -",
      "<1650>1 t h a p m -",
      "<>1 t h a p m -",
      "<1>2 t h a p m -",
      "<1>1 t h a p m - \xef\xbb\xbf\xff msg",
      "<1>1 \x85 h a p m - m",
      "<1>1 t h a p m - m\r",
      "",
      "<",
  };
  for (const std::string& c : cases) {
    SCOPED_TRACE(c);
    kinds::Rfc5424Groups hand{}, pattern{};
    const bool h = kinds::MatchRfc5424(c, &hand);
    ASSERT_EQ(h, kinds::MatchRfc5424Pattern(c, &pattern));
    if (h) {
      // Compared for matches only; what the groups hold after a failed match is not part of the
      // agreement.
      EXPECT_EQ(hand, pattern);
    }
  }
}

// --- The listener, over loopback ---

// Keeps what the listener emits, from any connection thread.
class Sink {
 public:
  // Both callbacks keep a pointer to this sink, so it has to outlive the adapter's run. The emit
  // callback reports success every time, so these tests never see a connection end because of a
  // failed emit.
  void Attach(Adapter& a) {
    a.emit = [this](const base::Context&, model::Batch b) {
      base::MutexLock lock(&mu_);
      batches_.push_back(std::move(b));
      return base::Error();
    };
    a.ready = [this] { ready_.store(true); };
  }
  size_t size() {
    base::MutexLock lock(&mu_);
    return batches_.size();
  }
  // Returns a copy taken under the lock, so a test can walk it while connection threads go on
  // adding batches.
  std::vector<model::Batch> batches() {
    base::MutexLock lock(&mu_);
    return batches_;
  }
  bool ready() const { return ready_.load(); }

 private:
  base::Mutex mu_;
  std::vector<model::Batch> batches_ QV_GUARDED_BY(mu_);
  // Atomic because the runner thread sets it while the test's thread polls it, without the mutex.
  std::atomic<bool> ready_{false};
};

// For the kinds that emit encoded points; the batches of the socket kind hold the record's own
// text and are compared through `data` instead. A failed decode marks the test as failed but does
// not stop it, so callers also check the number of points.
std::vector<point::Point> PointsOf(const model::Batch& b) {
  point::DecoderLease dec =
      point::GetDecoder({point::WithDecEncoding(point::Encoding::kProtobuf)});
  std::vector<point::Point> pts;
  EXPECT_TRUE(dec->Decode(*b.data, &pts).ok());
  return pts;
}

// Runs a listen kind's adapter on a runner thread until the test ends.
class Running {
 public:
  Running(std::string_view kind, const std::string& config) {
    adapter_ = std::make_unique<Adapter>();
    adapter_->flow = TestFlow(kind, config);
    // The callbacks are set before the thread starts, since the adapter may call them as soon as
    // it runs.
    sink_.Attach(*adapter_);
    auto [ctx, cancel] = base::WithCancel(base::Context());
    cancel_ = cancel;
    // The context is copied into the thread, because the constructor's own variable is gone once
    // the constructor returns.
    thread_ = std::thread([this, ctx = ctx] { result_ = adapter_->Run(ctx); });
    // The listener calls `ready` after binding, so when this wait succeeds a client can connect or
    // send at once without being refused or losing a datagram to an unbound port.
    EXPECT_TRUE(testing::PollUntil([this] { return sink_.ready(); }, seconds(30)));
  }
  ~Running() { (void)Stop(); }
  // Can be called more than once: the first call cancels and joins, later ones find nothing to
  // join and return the same result. `result_` is written by the runner thread and is read only
  // after the join, so it needs no lock.
  base::Error Stop() {
    if (thread_.joinable()) {
      cancel_();
      thread_.join();
    }
    return result_;
  }
  Sink& sink() { return sink_; }

 private:
  // The runner thread uses the adapter, the sink and the result through `this`. The destructor
  // stops that thread in its body, which runs before any of these members is destroyed.
  std::unique_ptr<Adapter> adapter_;
  Sink sink_;
  base::CancelFunc cancel_;
  std::thread thread_;
  base::Error result_;
};

// One datagram to 127.0.0.1:`port`.
bool SendUdp(int port, std::string_view data) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const ssize_t n = ::sendto(fd, data.data(), data.size(), 0,
                             reinterpret_cast<sockaddr*>(&to), sizeof to);
  ::close(fd);
  // True means that the system took the whole datagram for sending, not that the listener has read
  // it; callers poll the sink for that. A failed socket or send returns -1 and so compares
  // unequal.
  return n == static_cast<ssize_t>(data.size());
}

std::string Addr(int port) { return "127.0.0.1:" + std::to_string(port); }

// Waits for logger to finish, so the calls in a test send one after the other.
int RunLogger(const std::vector<std::string>& args) {
  testing::Process p("logger", args);
  return p.Wait();
}

TEST(ListenTest, SyslogFromLogger) {
  const int tcp = testing::FreePort();
  Running tcp_flow("syslog", R"({"address":")" + Addr(tcp) + R"("})");
  const int udp = testing::FreePort();
  Running udp_flow("syslog",
                   R"({"address":")" + Addr(udp) + R"(","transport":"udp"})");
  const std::string p = std::to_string(tcp);
  const std::string u = std::to_string(udp);
  ASSERT_EQ(RunLogger({"-n", "127.0.0.1", "-P", p, "-T", "--rfc5424",
                       "--octet-count", "--msgid", "m1", "first"}),
            0);
  ASSERT_EQ(RunLogger({"-n", "127.0.0.1", "-P", p, "-T", "--rfc3164", "second"}),
            0);
  ASSERT_EQ(RunLogger({"-n", "127.0.0.1", "-P", p, "-T", "--rfc5424", "third"}),
            0);
  ASSERT_EQ(RunLogger({"-n", "127.0.0.1", "-P", u, "-d", "--rfc5424", "fourth"}),
            0);
  ASSERT_EQ(RunLogger({"-n", "127.0.0.1", "-P", u, "-d", "--rfc3164", "fifth"}),
            0);
  ASSERT_TRUE(testing::PollUntil(
      [&] { return tcp_flow.sink().size() >= 3 && udp_flow.sink().size() >= 2; },
      seconds(30)));
  std::vector<std::string> messages;
  // The TCP sink is walked first, so indexes 0 to 2 below are the TCP messages and 3 and 4 the UDP
  // ones.
  for (Sink* s : {&tcp_flow.sink(), &udp_flow.sink()}) {
    for (const model::Batch& b : s->batches()) {
      EXPECT_EQ(b.category, "logging");
      for (const point::Point& pt : PointsOf(b)) {
        messages.push_back(std::string(pt.GetS("message").value_or("")));
        EXPECT_TRUE(pt.GetTag("source_ip").starts_with("127.0.0.1:"));
      }
    }
  }
  ASSERT_EQ(messages.size(), 5u);
  EXPECT_EQ(messages[0], "first");
  // An RFC 3164 message keeps the program tag in front of its text, and logger chooses that tag,
  // so only the end is compared.
  EXPECT_TRUE(messages[1].ends_with(": second")) << messages[1];
  EXPECT_EQ(messages[2], "third");
  EXPECT_EQ(messages[3], "fourth");
  EXPECT_TRUE(messages[4].ends_with(": fifth")) << messages[4];
  // A stop by cancellation is reported as the context's error, not as success.
  EXPECT_TRUE(base::Is(tcp_flow.Stop(), base::ErrCanceled));
}

bool OnPath(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) ==
         0;
}

// The folder of an npm peer under test/peers, or "" when `make deps` has
// not installed it.
std::string NpmPeer(const std::string& name) {
  const char* root = std::getenv("QUORVANE_SOURCE_DIR");
  if (root == nullptr) return "";
  const std::string dir = std::string(root) + "/test/peers/" + name;
  // Both halves are needed: the installed modules and a node program to run them. The caller skips
  // its test on an empty result.
  if (!std::filesystem::exists(dir + "/node_modules") || !OnPath("node")) {
    return "";
  }
  return dir;
}

// loggen as `make deps` unpacks it under test/peers, else from the path;
// "" when neither has it.
std::string Loggen() {
  if (const char* root = std::getenv("QUORVANE_SOURCE_DIR")) {
    const std::string dir = std::string(root) + "/test/peers/syslog-ng";
    // The unpacked binary only serves as the sign that the package is there; what gets started is
    // the `loggen` that lies directly in the peer's folder.
    if (std::filesystem::exists(dir + "/root/usr/bin/loggen")) {
      return dir + "/loggen";
    }
  }
  return OnPath("loggen") ? "loggen" : "";
}

TEST(ListenTest, SyslogFromLoggen) {
  const std::string program = Loggen();
  if (program.empty()) {
    GTEST_SKIP() << "loggen (Debian syslog-ng-core) is not unpacked";
  }
  // The same messages are sent in three framings, and the checks below are the same for all of
  // them, so the framing must leave no trace in the points.
  const struct {
    const char* label;
    std::vector<std::string> args;
    bool udp;
  } cases[] = {
      {"octet-counted over TCP", {"-S", "-P"}, false},
      {"lines over TCP", {"-S", "-P", "-F"}, false},
      // A datagram is not framed; its trailing line feed is taken off.
      {"datagrams", {"-D", "-P", "-F"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const int port = testing::FreePort();
    Running flow("syslog", R"({"address":")" + Addr(port) + R"(","transport":")" +
                               (c.udp ? "udp" : "tcp") + R"("})");
    // Ten messages on each of two connections.
    std::vector<std::string> args = c.args;
    for (const char* a : {"-n", "10", "--active-connections=2", "-Q",
                          "127.0.0.1"}) {
      args.push_back(a);
    }
    args.push_back(std::to_string(port));
    testing::Process loggen(program, args);
    ASSERT_EQ(loggen.Wait(), 0) << loggen.Stderr();
    // Counted from zero at every poll, because batches() returns everything received so far and
    // adding up would count points twice. Two connections of ten messages give the 20 awaited; the
    // variable lives outside the wait so that the last count can be printed on failure.
    size_t points = 0;
    EXPECT_TRUE(testing::PollUntil(
        [&] {
          points = 0;
          for (const model::Batch& b : flow.sink().batches()) {
            points += PointsOf(b).size();
          }
          return points >= 20;
        },
        seconds(30)))
        << points;
    for (const model::Batch& b : flow.sink().batches()) {
      for (const point::Point& pt : PointsOf(b)) {
        EXPECT_EQ(pt.GetS("appname"), "prg00000");
        EXPECT_EQ(pt.GetS("hostname"), "localhost");
        EXPECT_NE(pt.GetS("message").value_or("").find("seq: "),
                  std::string_view::npos);
      }
    }
  }
}

TEST(ListenTest, StatsdFromHotShots) {
  const std::string peer = NpmPeer("hot-shots");
  if (peer.empty()) {
    GTEST_SKIP() << "the npm peer hot-shots is not installed (make deps)";
  }
  for (const char* protocol : {"udp", "tcp"}) {
    SCOPED_TRACE(protocol);
    const int port = testing::FreePort();
    Running flow("statsd", R"({"address":")" + Addr(port) +
                               R"(","transport":")" + protocol + R"("})");
    testing::Process node("node", {peer + "/send.js", std::to_string(port),
                                   protocol});
    ASSERT_EQ(node.Wait(), 0) << node.Stderr();
    std::map<std::string, std::string> got;  // name -> type and value
    EXPECT_TRUE(testing::PollUntil(
        [&] {
          // Rebuilt at every poll and keyed by name, so it does not matter how the metrics were
          // spread over datagrams or connections. A point without a value would show as -1.
          got.clear();
          for (const model::Batch& b : flow.sink().batches()) {
            EXPECT_EQ(b.category, "metric");
            for (const point::Point& pt : PointsOf(b)) {
              got[pt.Name()] = std::string(pt.GetTag("metric_type")) + " " +
                               base::FormatFloatV(pt.GetF("value").value_or(-1)) +
                               " " + std::string(pt.GetTag("env"));
            }
          }
          return got.size() >= 3;
        },
        seconds(30)));
    // The last part of each text is the tag "env". For the two metrics without it the part is
    // empty, which leaves the space at the end.
    EXPECT_EQ(got, (std::map<std::string, std::string>{
                       {"peer.hits", "counter 2 test"},
                       {"peer.level", "g 42 "},
                       {"peer.took", "ms 12 "},
                   }));
  }
}

TEST(ListenTest, FluentFromFluentLoggerWithAcks) {
  const std::string peer = NpmPeer("fluent-logger");
  if (peer.empty()) {
    GTEST_SKIP() << "the npm peer fluent-logger is not installed (make deps)";
  }
  for (const std::string mode :
       {"Message", "PackedForward", "CompressedPackedForward"}) {
    SCOPED_TRACE(mode);
    const int port = testing::FreePort();
    Running flow("fluent", R"({"address":")" + Addr(port) + R"("})");
    testing::Process node("node",
                          {peer + "/send.js", std::to_string(port), mode, "5"});
    // The sender ends only when every record was acknowledged, and the
    // acknowledgement follows the emit: all five are here already.
    ASSERT_EQ(node.Wait(), 0) << node.Stderr();
    std::vector<std::string> messages;
    for (const model::Batch& b : flow.sink().batches()) {
      for (const point::Point& pt : PointsOf(b)) {
        EXPECT_EQ(pt.GetTag("fluent_tag"), "peer.rec");
        messages.push_back(std::string(pt.GetS("message").value_or("")));
      }
    }
    // Sorted so that the check does not depend on the order of arrival; the single digits 0 to 4
    // sort the same as text and as numbers.
    std::sort(messages.begin(), messages.end());
    ASSERT_EQ(messages.size(), 5u);
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(messages[i], "fluent " + mode + " " + std::to_string(i));
    }
  }
}

// Waits until the peer has closed the connection: a write then fails.
bool Closed(testing::TcpConn& c) {
  // The first write after the peer has closed can still succeed, since the sender learns of the
  // close only later, so writes are repeated until one fails. Until then these bytes are real
  // input to the listener.
  return testing::PollUntil([&] { return !c.Send("x"); }, seconds(30));
}

TEST(ListenTest, TcpRecordsAndFailures) {
  const int port = testing::FreePort();
  Running flow("socket",
               R"({"format":"text","address":")" + Addr(port) + R"("})");
  {
    auto c = testing::TcpConn::Dial(port);
    ASSERT_TRUE(c.ok());
    // Three records: "one" loses its CR and LF, the lone line feed is an empty record, and "two"
    // has no line end, so it becomes a record only when the end of this block closes the
    // connection.
    ASSERT_TRUE((*c)->Send("one\r\n\ntwo"));
  }
  ASSERT_TRUE(testing::PollUntil([&] { return flow.sink().size() == 3; }));
  std::vector<model::Batch> got = flow.sink().batches();
  EXPECT_EQ(got[0].data, "one");
  EXPECT_EQ(got[1].data, "");
  EXPECT_EQ(got[2].data, "two");
  EXPECT_EQ(got[0].format, "text");
  EXPECT_TRUE(got[0].tags.at("source_ip").starts_with("127.0.0.1:"));

  // An over-long line closes its connection only.
  auto big = testing::TcpConn::Dial(port);
  ASSERT_TRUE(big.ok());
  // This fills the limit exactly, 1048576 bytes without a line feed, which the reader still
  // accepts while it waits for more. The first "x" that Closed writes makes it 1048577 and
  // triggers the refusal.
  ASSERT_TRUE((*big)->Send(std::string(kMaxRecordBytes, 'x')));
  EXPECT_TRUE(Closed(**big));
  auto after = testing::TcpConn::Dial(port);
  ASSERT_TRUE(after.ok());
  ASSERT_TRUE((*after)->Send("three\n"));
  // Three batches from the first connection and this one make four; the refused line must have
  // added none.
  EXPECT_TRUE(testing::PollUntil([&] { return flow.sink().size() == 4; }));
}

TEST(ListenTest, SyslogLineFeedAfterFrameIsSkipped) {
  const int port = testing::FreePort();
  Running flow("syslog", R"({"address":")" + Addr(port) + R"("})");
  auto c = testing::TcpConn::Dial(port);
  ASSERT_TRUE(c.ok());
  // The count 17 covers "<13>1 - h a p m -" without the line feed behind it. That line feed is no
  // digit, so it is read as an empty line, which must neither add a batch nor end the connection.
  ASSERT_TRUE((*c)->Send("17 <13>1 - h a p m -\n17 <13>1 - h a p m -\n"));
  ASSERT_TRUE(testing::PollUntil([&] { return flow.sink().size() == 2; }));
  // A count of zero is below the smallest allowed, so the framing error ends the connection that
  // has just delivered two good frames.
  ASSERT_TRUE((*c)->Send("0 x"));
  EXPECT_TRUE(Closed(**c));
}

TEST(ListenTest, ConnectionSlots) {
  const int port = testing::FreePort();
  Running flow("socket", R"({"address":")" + Addr(port) + R"("})");
  std::vector<std::unique_ptr<testing::TcpConn>> held;
  for (size_t i = 0; i < kMaxConnections; ++i) {
    auto c = testing::TcpConn::Dial(port);
    ASSERT_TRUE(c.ok());
    // A line from every connection lets the number of batches prove that all 128 are being served,
    // and not merely connected, before the next one is tried.
    ASSERT_TRUE((*c)->Send("held\n"));
    held.push_back(std::move(*c));
  }
  ASSERT_TRUE(testing::PollUntil(
      [&] { return flow.sink().size() == kMaxConnections; }, seconds(30)));
  // Dialling and sending work although no slot is free: the system completes the connection by
  // itself, and its bytes wait until a thread reads them.
  auto extra = testing::TcpConn::Dial(port);
  ASSERT_TRUE(extra.ok());
  ASSERT_TRUE((*extra)->Send("extra\n"));
  // Not read while every slot is held; a generous wait shows nothing comes.
  EXPECT_FALSE(testing::PollUntil(
      [&] { return flow.sink().size() > kMaxConnections; },
      std::chrono::milliseconds(500)));
  // Closing one client ends its reader, whose thread gives the slot back; the accept loop then
  // goes on with the waiting connection, and the line sent earlier arrives.
  held.front().reset();
  EXPECT_TRUE(testing::PollUntil(
      [&] { return flow.sink().size() == kMaxConnections + 1; }, seconds(30)));
  EXPECT_EQ(flow.sink().batches().back().data, "extra");
  // Stopping closes every open connection and joins their threads.
  EXPECT_TRUE(base::Is(flow.Stop(), base::ErrCanceled));
  // This client is still open on its own side, so a failing write shows that the listener closed
  // the other.
  EXPECT_TRUE(Closed(*held.back()));
}

TEST(ListenTest, StatsdDatagramIsOneBatch) {
  const int port = testing::FreePort();
  Running flow("statsd", R"({"transport":"udp","address":")" + Addr(port) +
                             R"("})");
  // A datagram reaches the parser whole, not cut at its line feeds, so two lines give one batch
  // with two points. Over TCP the same bytes would be two records.
  ASSERT_TRUE(SendUdp(port, "a:1|c\nb:2|g\n"));
  ASSERT_TRUE(testing::PollUntil([&] { return flow.sink().size() == 1; }));
  const model::Batch b = flow.sink().batches()[0];
  EXPECT_EQ(b.category, "metric");
  EXPECT_EQ(PointsOf(b).size(), 2u);
}

TEST(ListenTest, TlsListener) {
  testing::TestPki pki;
  const int port = testing::FreePort();
  Running flow("socket", R"({"address":")" + Addr(port) + R"(","tls_cert":")" +
                             pki.server_cert_file() + R"(","tls_key":")" +
                             pki.server_key_file() + R"("})");
  // With -quiet alone openssl would stay connected after its input ends; -no_ign_eof undoes that,
  // so the client finishes by itself. The record does not depend on the close, as it has its line
  // feed.
  testing::Process client(
      "sh", {"-c", "printf 'secret line\\n' | openssl s_client -quiet "
                   "-no_ign_eof -connect 127.0.0.1:" +
                       std::to_string(port) + " -CAfile " + pki.ca_file()});
  ASSERT_TRUE(testing::PollUntil([&] { return flow.sink().size() == 1; },
                                 seconds(30)));
  // Finding the plain text here shows that the listener took the TLS handshake and decrypted the
  // line; a plain listener would have cut records out of the handshake bytes.
  EXPECT_EQ(flow.sink().batches()[0].data, "secret line");
}

TEST(ListenTest, BindFailureIsReturned) {
  const int port = testing::FreePort();
  // Its constructor returns after the wait for `ready`, so the port is taken before the second
  // adapter tries it.
  Running first("socket", R"({"address":")" + Addr(port) + R"("})");
  Adapter a;
  a.flow = TestFlow("socket", R"({"address":")" + Addr(port) + R"("})");
  // Runs on the test's own thread with a context that nobody cancels: the call returns because
  // binding fails before any waiting starts. The second adapter therefore needs neither an emit
  // nor a `ready` callback.
  const base::Error err = a.Run(base::Context());
  EXPECT_NE(err.message().find("address already in use"), std::string::npos)
      << err.message();
}

}  // namespace
}  // namespace quorvane::source
