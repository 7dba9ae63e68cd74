// http_request(): the request filter, the request body, and whole calls
// against an nginx the test starts on loopback.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "src/ptinput/funcs/families.h"
#include "src/ptinput/funcs/funcs_log.h"
#include "src/ptinput/funcs/funcs_test_util.h"
#include "src/ptinput/funcs/http_request.h"
#include "src/ptinput/funcs/parse_funcs_test_util.h"
#include "src/logger/logger.h"
#include "src/testing/process.h"
#include "src/testing/temp_dir.h"

namespace quorvane::ptinput::funcs {
namespace {

using testing::ParseOutcome;

// A literal that does not parse records a failure naming its text, but the test goes on. The
// default address is returned then, because dereferencing the failed Result is not an option.
base::IPAddr Addr(std::string_view text) {
  base::Result<base::IPAddr> a = base::ParseAddr(text);
  EXPECT_TRUE(a.ok()) << text;
  return a.ok() ? *a : base::IPAddr{};
}

// Puts the settings and the resolver back after each test.
class FilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Names resolve from this table; any other name fails.
    SetHTTPResolverForTesting([this](std::string_view host)
                                  -> base::Result<std::vector<base::IPAddr>> {
      // Counted before the table is searched, so a name that fails to resolve counts as a look-up
      // too.
      ++lookups_;
      for (const auto& [name, addr] : names_) {
        if (name == host) return std::vector<base::IPAddr>{Addr(addr)};
      }
      return base::Error::New("no such host");
    });
  }
  // The resolver set in SetUp captures `this`. It has to be taken out here, while the fixture
  // still exists, or a later look-up would go through a dangling pointer.
  void TearDown() override {
    SetHTTPResolverForTesting({});
    SetHTTPRequestSettings({});
  }

  std::vector<std::pair<std::string, std::string>> names_ = {
      {"local.test", "127.0.0.1"},     {"private.test", "10.1.2.3"},
      {"mapped.test", "::ffff:127.0.0.1"}, {"public.test", "203.0.113.5"},
      {"v6.test", "2001:db8::1"},      {"ula.test", "fd00::1"},
  };
  std::atomic<int> lookups_{0};
};

// Each row installs its own settings before it calls FilterURL, so the rows can be reordered
// freely. The addresses are compared for allowed rows only; a refused row says nothing about them.
TEST_F(FilterTest, Verdicts) {
  struct Case {
    const char* label;
    HTTPRequestSettings settings;
    const char* url;
    bool allowed;
    // What an allowed verdict must carry. An allowed row with an empty list is one that passed
    // without its name being resolved.
    std::vector<std::string> addresses;
  };
  // The default settings have the internal block on: the loopback rows that use them are refused
  // with nothing else set.
  const HTTPRequestSettings block_on;
  const HTTPRequestSettings block_off{.block_internal = false};
  const HTTPRequestSettings hosts{.allowed_hosts = {"h.test"}};
  const HTTPRequestSettings nets{
      .allowed_networks = {"not a cidr", "203.0.113.0/24"}};
  const std::vector<Case> cases = {
      {"another scheme", block_off, "ftp://x/", false, {}},
      {"not a URL", block_off, "http://a b/", false, {}},
      {"upper-case scheme", block_on, "HTTP://public.test/", true,
       {"203.0.113.5"}},
      {"loopback", block_on, "http://local.test:8080/", false, {}},
      {"loopback literal", block_on, "http://127.0.0.1/", false, {}},
      {"private", block_on, "http://private.test/", false, {}},
      {"IPv4-mapped loopback is IPv4 loopback", block_on,
       "http://mapped.test/", false, {}},
      {"IPv6 unique local", block_on, "http://ula.test/", false, {}},
      {"public passes and is pinned", block_on, "https://public.test/a", true,
       {"203.0.113.5"}},
      {"public IPv6", block_on, "http://v6.test/", true, {"2001:db8::1"}},
      {"a name that does not resolve", block_on, "http://nowhere.test/",
       false, {}},
      {"block off allows loopback without a look-up", block_off,
       "http://local.test/", true, {}},
      {"allowed host by name", hosts, "http://h.test:1/", true, {}},
      {"other hosts are refused even when public", hosts,
       "http://public.test/", false, {}},
      {"allowed network", nets, "http://public.test/", true,
       {"203.0.113.5"}},
      {"outside the allowed networks", nets, "http://v6.test/", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SetHTTPRequestSettings(c.settings);
    FilterVerdict v = FilterURL(c.url);
    EXPECT_EQ(v.allowed, c.allowed);
    if (c.allowed) {
      EXPECT_EQ(v.addresses, c.addresses);
    }
  }
}

TEST_F(FilterTest, AllowedHostIsNotLookedUpAndBadNetworksAreLogged) {
  SetHTTPRequestSettings({.allowed_hosts = {"h.test"}});
  lookups_ = 0;
  EXPECT_TRUE(FilterURL("http://h.test/").allowed);
  // h.test is not in names_, so a look-up would fail. The count also catches a look-up whose
  // failure was ignored.
  EXPECT_EQ(lookups_, 0);

  // The test keeps its own handle on the sink, because the core that also holds it is moved into
  // the logger below.
  auto sink = std::make_shared<testing::LineSink>();
  auto core = std::make_shared<logger::Logger::Core>();
  core->sink = sink;
  core->clock = &base::SystemClock();
  // Installed before both the settings and the filter call, so the message is caught whichever of
  // the two parses the network.
  SetBuiltinLogForTesting(
      std::make_shared<const logger::Logger>(std::move(core), "pl-funcs"));
  SetHTTPRequestSettings({.allowed_networks = {"x"}});
  // A list whose only network is unusable admits nothing. It does not fall back to the defaults,
  // under which public.test passes.
  EXPECT_FALSE(FilterURL("http://public.test/").allowed);
  SetBuiltinLogForTesting(nullptr);
  // The whole list is compared, so a message logged twice would fail as well.
  EXPECT_EQ(testing::LogMessages(sink->lines),
            std::vector<std::string>{
                "parse cidr x failed: netip.ParsePrefix(\"x\"): no '/'"});
}

TEST(InternalAddressTest, TheClosedBlockList) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true},       {"127.255.0.9", true},
      {"10.0.0.1", true},        {"172.16.0.1", true},
      {"172.31.255.255", true},  {"172.15.0.1", false},
      {"172.32.0.1", false},     {"192.168.1.1", true},
      {"192.169.0.1", false},    {"169.254.1.1", true},
      {"224.0.0.251", true},     {"224.0.1.1", false},
      {"0.0.0.0", true},         {"0.0.0.1", false},
      {"100.64.0.1", false},     {"8.8.8.8", false},
      {"::1", true},             {"::", true},
      {"fc00::1", true},         {"fdff::1", true},
      {"fe80::1", true},         {"febf::1", true},
      {"fec0::1", false},        {"ff02::1", true},
      {"ff12::1", true},         {"ff05::1", false},
      {"::ffff:10.0.0.1", true}, {"::ffff:8.8.8.8", false},
      {"2001:db8::1", false},
  };
  for (const auto& [text, internal] : cases) {
    EXPECT_EQ(IsInternalAddress(Addr(text)), internal) << text;
  }
}

TEST(BuildBodyTest, Kinds) {
  auto map = std::make_shared<pelidra::ast::Map>();
  map->emplace("a", pelidra::ast::Value(int64_t{1}));
  auto list = std::make_shared<pelidra::ast::List>();
  list->push_back(pelidra::ast::Value(std::string("x")));
  list->push_back(pelidra::ast::Value(true));
  using pelidra::ast::DType;
  using pelidra::ast::Value;
  EXPECT_EQ(BuildBody(Value(pelidra::ast::MapRef(map)), DType::kMap),
            "{\"a\":1}");
  EXPECT_EQ(BuildBody(Value(pelidra::ast::ListRef(list)), DType::kList),
            "[\"x\",true]");
  EXPECT_EQ(BuildBody(Value(1.5), DType::kFloat), "1.5");
  // Floats are written out in plain digits, without an exponent: here a 1 and 21 zeros.
  EXPECT_EQ(BuildBody(Value(1e21), DType::kFloat), "1000000000000000000000");
  EXPECT_EQ(BuildBody(Value(int64_t{-3}), DType::kInt), "-3");
  EXPECT_EQ(BuildBody(Value(false), DType::kBool), "false");
  // A string on its own is the body as it stands, while the string inside the list above is quoted
  // as JSON.
  EXPECT_EQ(BuildBody(Value(std::string("s")), DType::kStr), "s");
  // Nil gives no body at all, which the optional keeps apart from an empty one.
  EXPECT_EQ(BuildBody(Value(), DType::kNil), std::nullopt);
}

// nginx on a free loopback port, with its own prefix and configuration in
// a temporary directory; stopped when the object goes away.
class Nginx {
 public:
  // Returns the first path this process may execute, or an empty string. Check for the empty
  // string before making an Nginx, since the constructor passes the result straight on as the
  // program to run.
  static std::string Binary() {
    for (const char* p : {"/usr/sbin/nginx", "/usr/bin/nginx"}) {
      if (access(p, X_OK) == 0) return p;
    }
    return "";
  }

  // Starts nginx but does not wait for it to listen, so Ready() has to succeed before the first
  // request.
  Nginx() : port_(quorvane::testing::FreePort()) {
    const std::string d = dir_.path();
    // nginx does not create the directory of its log files, so it must exist before the start.
    std::filesystem::create_directories(d + "/logs");
    std::ofstream conf(d + "/nginx.conf");
    // With no daemon and no master process, the process started below is the server itself, and
    // stopping it leaves no workers behind. The temp paths point into the directory because the
    // built-in ones may not be writable for the user running the test.
    conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
         << "pid " << d << "/nginx.pid;\n"
         << "error_log " << d << "/logs/error.log;\n"
         << "events { worker_connections 64; }\n"
         << "http {\n"
         << "  access_log " << d << "/logs/access.log;\n"
         << "  client_body_temp_path " << d << "/body;\n"
         << "  proxy_temp_path " << d << "/proxy;\n"
         << "  fastcgi_temp_path " << d << "/fastcgi;\n"
         << "  uwsgi_temp_path " << d << "/uwsgi;\n"
         << "  scgi_temp_path " << d << "/scgi;\n"
         << "  server {\n"
         << "    listen 127.0.0.1:" << port_ << ";\n"
         << "    location = /ok { return 200 \"hello $request_method "
            "$http_x_token\"; }\n"
         << "    location = /loop { return 302 /loop; }\n"
         << "    location = /hop { return 302 /ok; }\n"
         << "    location = /away { return 302 http://localhost:" << port_
         << "/ok; }\n"
         << "    location / { return 404 \"not here\"; }\n"
         << "  }\n"
         << "}\n";
    // Closing flushes the stream. Without it nginx could start on a truncated configuration.
    conf.close();
    // The -e option names the error log nginx uses before it has read the configuration; otherwise
    // it would try its built-in path.
    process_ = std::make_unique<quorvane::testing::Process>(
        Binary(), std::vector<std::string>{"-p", d, "-c", d + "/nginx.conf",
                                           "-e", d + "/logs/error.log"});
  }

  bool Ready() { return quorvane::testing::WaitForTcp(port_); }
  int port() const { return port_; }
  std::string Url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // The request lines nginx logged so far.
  std::string AccessLog() const {
    // Opened anew on each call, so requests logged since the last call are included. If the file
    // cannot be opened the result is empty.
    std::ifstream in(dir_.path() + "/logs/access.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  // Declared before process_, and so destroyed after it: nginx is gone before its directory is.
  quorvane::testing::TempDir dir_;
  int port_;
  // A pointer, because the process can start only once the constructor body has written the
  // configuration.
  std::unique_ptr<quorvane::testing::Process> process_;
};

const Tables& HostTables() {
  // Built on the first call and never freed, so the reference handed out stays valid for the whole
  // run. The setup is checked with EXPECT because ASSERT cannot be used in a lambda that returns a
  // value.
  static const Tables* const tables = [] {
    EXPECT_TRUE(InitHTTPRequest().ok());
    return testing::NewTablesWithTestFamily({RegisterHostFuncs()});
  }();
  return *tables;
}

class HTTPRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip or a failed ASSERT here keeps the test body from running, so the bodies use nginx_
    // without a null check. TearDown runs regardless and must not touch it.
    if (Nginx::Binary().empty()) GTEST_SKIP() << "nginx is not installed";
    nginx_ = std::make_unique<Nginx>();
    ASSERT_TRUE(nginx_->Ready()) << "nginx did not start";
  }
  void TearDown() override {
    SetHTTPResolverForTesting({});
    SetHTTPRequestSettings({});
  }

  // put(r, http_request(...)) over an empty point: the point's dump.
  std::string Call(const std::string& args) {
    // `args` is pasted into the script, so it must be script syntax, quotes included. A refused or
    // failed request is no script error: the error stays empty and the point shows r=nil.
    ParseOutcome o = testing::RunSetWithTables(
        HostTables(), {{"t", "put(r, http_request(" + args + "))"}}, "t", {},
        0);
    EXPECT_EQ(o.err, "") << args;
    return o.point;
  }
  std::string Quoted(std::string_view path) const {
    return "'" + nginx_->Url(path) + "'";
  }

  std::unique_ptr<Nginx> nginx_;
};

TEST_F(HTTPRequestTest, AnswersRedirectsAndRefusals) {
  // The default block refuses 127.0.0.1. Naming it as an allowed host lets the calls below reach
  // nginx.
  SetHTTPRequestSettings({.allowed_hosts = {"127.0.0.1"}});
  EXPECT_EQ(Call("'GET', " + Quoted("/missing")),
            "r=map({\"body\":\"not here\",\"status_code\":404})");
  // /ok echoes the method and the X-Token header. The integer header value next to the token does
  // not make the call fail.
  EXPECT_EQ(Call("'GET', " + Quoted("/ok") + ", {'x-token': 'tok', 'n': 1}"),
            "r=map({\"body\":\"hello GET tok\",\"status_code\":200})");
  // The prefix goes on both result keys. No headers are passed, so the token is empty and the body
  // ends in a space.
  EXPECT_EQ(Call("method = 'POST', url = " + Quoted("/ok") +
                 ", body = {'a': 1}, prefix = 'p_'"),
            "r=map({\"p_body\":\"hello POST \",\"p_status_code\":200})");
  // The redirect is followed, so the answer is that of /ok and the status is 200, not 302.
  EXPECT_EQ(Call("'GET', " + Quoted("/hop")),
            "r=map({\"body\":\"hello GET \",\"status_code\":200})");
  EXPECT_EQ(Call("'GET', " + Quoted("/loop")), "r=nil");
  // The target of /away is localhost, which is not an allowed host.
  EXPECT_EQ(Call("'GET', " + Quoted("/away")), "r=nil");
  EXPECT_EQ(Call("'GET', 'ftp://x/'"), "r=nil");
  // The space makes this an invalid method name, which ends in nil like a refused URL.
  EXPECT_EQ(Call("'GE T', " + Quoted("/ok")), "r=nil");
  // 11 requests for /loop: the first and 10 redirects, then it gives up.
  const std::string log = nginx_->AccessLog();
  size_t loops = 0;
  // The space after the path in the search text keeps longer paths that start with /loop out of
  // the count.
  for (size_t at = log.find("GET /loop "); at != std::string::npos;
       at = log.find("GET /loop ", at + 1)) {
    ++loops;
  }
  EXPECT_EQ(loops, 11u);
}

TEST_F(HTTPRequestTest, TheBlockRefusesLoopbackBeforeAnyConnection) {
  SetHTTPRequestSettings({});
  EXPECT_EQ(Call("'GET', " + Quoted("/blocked")), "r=nil");
  SetHTTPRequestSettings({.block_internal = false});
  // This call is the control: it shows that a request that gets through is logged, so the missing
  // /blocked means that none arrived.
  EXPECT_EQ(Call("'GET', " + Quoted("/open")),
            "r=map({\"body\":\"not here\",\"status_code\":404})");
  const std::string log = nginx_->AccessLog();
  EXPECT_EQ(log.find("/blocked"), std::string::npos) << log;
  EXPECT_NE(log.find("/open"), std::string::npos) << log;
}

TEST_F(HTTPRequestTest, ConnectsOnlyToTheAddressTheFilterChecked) {
  // The check sees localhost as 127.0.0.2, the one allowed address; the
  // system would resolve it to 127.0.0.1, where nginx listens.
  SetHTTPRequestSettings({.allowed_networks = {"127.0.0.2/32"}});
  SetHTTPResolverForTesting([](std::string_view host)
                                -> base::Result<std::vector<base::IPAddr>> {
    if (host != "localhost") return base::Error::New("no such host");
    return std::vector<base::IPAddr>{*base::ParseAddr("127.0.0.2")};
  });
  // The host has to be a name; with a literal address there would be no second look-up to disagree
  // with the first.
  const std::string url =
      "'http://localhost:" + std::to_string(nginx_->port()) + "/pinned'";
  EXPECT_EQ(Call("'GET', " + url), "r=nil");
  EXPECT_EQ(nginx_->AccessLog().find("/pinned"), std::string::npos);

  // The same request with the check's address where nginx is gets there.
  SetHTTPRequestSettings({.allowed_networks = {"127.0.0.1/32"}});
  SetHTTPResolverForTesting([](std::string_view)
                                -> base::Result<std::vector<base::IPAddr>> {
    return std::vector<base::IPAddr>{*base::ParseAddr("127.0.0.1")};
  });
  EXPECT_EQ(Call("'GET', " + url),
            "r=map({\"body\":\"not here\",\"status_code\":404})");
}

TEST_F(HTTPRequestTest, ArgumentErrorsStopTheScript) {
  const std::pair<std::string, std::string> cases[] = {
      {"put(r, http_request(1, 'http://x/'))",
       "t:1:21: param data type expect string"},
      {"put(r, http_request('GET', 'http://127.0.0.2:1/', 'h'))", ""},
      {"put(r, http_request('GET', 'http://127.0.0.1:1/', 'h'))",
       "t:1:51: param data type expect map"},
      {"http_request('GET')", "t:1:1: parameter url is required"},
      {"http_request('GET', 'http://x/', prefix = 1)",
       "t:1:43: expect StringLiteral or Identifier or AttrExpr, got "
       "IntLiteral"},
  };
  // Port 1 of 127.0.0.1 passes the filter; 127.0.0.2 does not. Every
  // case stops before a request is sent.
  SetHTTPRequestSettings({.allowed_networks = {"127.0.0.1/32"}});
  for (const auto& [script, err] : cases) {
    ParseOutcome o = testing::RunSetWithTables(HostTables(), {{"t", script}},
                                               "t", {}, 0);
    EXPECT_EQ(o.err, err) << script;
  }
}

}  // namespace
}  // namespace quorvane::ptinput::funcs
