// The MQTT client against Debian's mosquitto on loopback.

#include "src/mqtt/client.h"

#include <gtest/gtest.h>

#include <set>

#include "src/base/json/parse.h"
#include "src/testing/mosquitto.h"
#include "src/testing/poll.h"
#include "src/testing/test_pki.h"

namespace quorvane::mqtt {
namespace {

using std::chrono::seconds;

// Each test calls Start first, since Connect reads the broker's address. Every test owns a
// separate broker, so identifiers, subscriptions and sessions never carry over from one test to
// the next.
class MqttClientTest : public ::testing::Test {
 protected:
  void Start(const testing::Mosquitto::Options& options = {}) {
    if (!testing::Mosquitto::Installed()) GTEST_SKIP() << "mosquitto absent";
    broker_ = std::make_unique<testing::Mosquitto>(options);
    ASSERT_TRUE(broker_->Up()) << broker_->Log();
  }

  // Overwrites any address in `options` with the broker's, so tests set only the fields they are
  // about. A failed dial is recorded and gives null, which is why callers check the pointer before
  // using it.
  std::unique_ptr<Client> Connect(Options options = {}) {
    options.address = broker_->address();
    auto [ctx, cancel] = base::WithTimeout(base::Context(), seconds(30));
    auto c = Client::Dial(ctx, std::move(options));
    // EXPECT, not ASSERT: a fatal assertion returns without a value, which a function returning a
    // pointer can't do.
    EXPECT_TRUE(c.ok()) << c.error().message() << broker_->Log();
    return c.ok() ? std::move(c).value() : nullptr;
  }

  // A fresh 30 second limit for each call, so a slow step doesn't eat into the time of the next
  // one. The cancel functions are kept and run in TearDown, after the test body has finished with
  // the contexts.
  base::Context Ctx() {
    auto [ctx, cancel] = base::WithTimeout(base::Context(), seconds(30));
    cancels_.push_back(cancel);
    return ctx;
  }

  void TearDown() override {
    for (auto& cancel : cancels_) cancel();
  }

  std::unique_ptr<testing::Mosquitto> broker_;
  std::vector<base::CancelFunc> cancels_;
};

// The broker delivers at the lower of the published and the granted QoS. "t/#" is granted 2, so
// messages published at 0, 1 and 2 all keep their own QoS.
TEST_F(MqttClientTest, PublishesAtEveryQosAndDeliversWithItsQos) {
  Start();
  auto sub = Connect();
  auto pub = Connect();
  ASSERT_NE(sub, nullptr);
  ASSERT_NE(pub, nullptr);
  // Two filters with different QoS show that the grants come back in the order of the request: {2,
  // 1}.
  const Subscription filters[] = {{"t/#", 2}, {"u", 1}};
  auto granted = sub->Subscribe(Ctx(), filters);
  ASSERT_TRUE(granted.ok()) << granted.error().message();
  EXPECT_EQ(granted.value(), (std::vector<uint8_t>{2, 1}));
  for (uint8_t qos = 0; qos <= 2; ++qos) {
    ASSERT_TRUE(
        pub->Publish(Ctx(), "t/x", "m" + std::to_string(qos), qos, false).ok());
  }
  for (uint8_t qos = 0; qos <= 2; ++qos) {
    auto m = sub->Receive(Ctx());
    ASSERT_TRUE(m.ok()) << m.error().message();
    EXPECT_EQ(m->topic, "t/x");
    EXPECT_EQ(m->payload, "m" + std::to_string(qos));
    EXPECT_EQ(m->qos, qos);
    // Only QoS 1 and 2 carry a packet identifier, so the identifier is zero exactly at QoS 0.
    EXPECT_EQ(m->id != 0, qos > 0);
    // Called at QoS 0 too, where it must succeed although there is nothing to send.
    ASSERT_TRUE(sub->Ack(Ctx(), m.value()).ok());
  }
  // The QoS 2 handshake of the subscriber completes with the next call.
  ASSERT_TRUE(pub->Publish(Ctx(), "t/y", "after", 1, false).ok());
  auto m = sub->Receive(Ctx());
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->payload, "after");
}

// Redelivery depends on the broker keeping the session while the subscriber is away; the
// subscriber then returns under the same identifier.
TEST_F(MqttClientTest, UnacknowledgedMessageComesAgainToTheSameSession) {
  Start();
  // Both fields are needed: a random identifier would open a different session, and a clean
  // session would drop the subscription and the pending message.
  Options keep{.client_id = "keeper", .clean_session = false};
  auto sub = Connect(keep);
  ASSERT_NE(sub, nullptr);
  const Subscription filters[] = {{"jobs", 1}};
  ASSERT_TRUE(sub->Subscribe(Ctx(), filters).ok());
  auto pub = Connect();
  ASSERT_NE(pub, nullptr);
  ASSERT_TRUE(pub->Publish(Ctx(), "jobs", "j1", 1, false).ok());
  auto first = sub->Receive(Ctx());
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_FALSE(first->dup);
  sub->Disconnect(std::chrono::milliseconds(250));  // without Ack

  // No Subscribe follows: the subscription to "jobs" and the unacknowledged "j1" both come from
  // the stored session.
  auto again = Connect(keep);
  ASSERT_NE(again, nullptr);
  auto second = again->Receive(Ctx());
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(second->payload, "j1");
  // The duplicate flag tells this delivery from the first, where it was clear.
  EXPECT_TRUE(second->dup);
  ASSERT_TRUE(again->Ack(Ctx(), second.value()).ok());
  // Acknowledged: a new message is next, not the old one again.
  ASSERT_TRUE(pub->Publish(Ctx(), "jobs", "j2", 1, false).ok());
  auto third = again->Receive(Ctx());
  ASSERT_TRUE(third.ok()) << third.error().message();
  EXPECT_EQ(third->payload, "j2");
}

TEST_F(MqttClientTest, ConnectionClosedBetweenCallsIsDialledAgain) {
  Start();
  auto sub = Connect();
  ASSERT_NE(sub, nullptr);
  const Subscription filters[] = {{"r", 1}};
  ASSERT_TRUE(sub->Subscribe(Ctx(), filters).ok());
  // With a probe threshold of zero even the shortest idle time counts, so the closed connection is
  // looked for before the publish is written instead of failing during it.
  auto pub = Connect({.client_id = "twin",
                      .idle_probe = std::chrono::milliseconds(0)});
  ASSERT_NE(pub, nullptr);
  // A second client with the same identifier takes the session over: the
  // broker closes the first one's connection.
  auto taker = Connect({.client_id = "twin"});
  ASSERT_NE(taker, nullptr);
  // The identifier is free again after this, so the redial of `pub` doesn't push out another live
  // client.
  taker->Disconnect(std::chrono::milliseconds(250));
  base::Error err;
  // A publish that meets the close halfway fails without a redial, so it is tried again. The loop
  // also stops once a redial has happened, so that an error after it is reported by the assertion
  // below and not hidden by another attempt.
  ASSERT_TRUE(testing::PollUntil([&] {
    err = pub->Publish(Ctx(), "r", "again", 1, false);
    return err.ok() || pub->reconnects() > 0;
  }, seconds(30)));
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(pub->reconnects(), 1);
  auto m = sub->Receive(Ctx());
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->payload, "again");
}

// Dials directly because Connect would record the expected refusal as a test failure. No user name
// is given to a broker that demands one, and the text is the one ConnAckText gives for code 5.
TEST_F(MqttClientTest, BrokerRefusalIsTheError) {
  Start({.anonymous = false});
  auto c = Client::Dial(Ctx(), {.address = broker_->address()});
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "mqtt: connection refused: not authorized");
}

TEST_F(MqttClientTest, TlsChecksTheBrokersName) {
  testing::TestPki pki;
  Start({.ca_file = pki.ca_file(),
         .cert_file = pki.server_cert_file(),
         .key_file = pki.server_key_file()});
  struct Case {
    const char* label;
    std::string config;
    bool ok;
  };
  // Both cases trust the same authority and dial "localhost"; only the expected name differs. The
  // failure of the second therefore comes from the name check, not from an unknown issuer.
  const Case cases[] = {
      {"name in the certificate", R"({"tls_ca":")" + pki.ca_file() + "\"}",
       true},
      {"other name", R"({"tls_ca":")" + pki.ca_file() +
                         R"(","tls_server_name":"other.test"})",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Declared before `client`, so it is destroyed after it: the client keeps a pointer to these
    // settings.
    auto tls = transport::TLS(base::json::Parse(c.config).value(), false);
    ASSERT_TRUE(tls.ok()) << tls.error().message();
    auto client = Client::Dial(
        Ctx(), {.address = "localhost:" + std::to_string(broker_->port()),
                .tls = &tls.value()});
    ASSERT_EQ(client.ok(), c.ok)
        << (client.ok() ? "" : client.error().message()) << broker_->Log();
    // QoS 1 waits for PUBACK, so success shows data passing both ways over TLS, not just a
    // finished handshake.
    if (c.ok) {
      EXPECT_TRUE(client.value()->Publish(Ctx(), "t", "x", 1, false).ok());
    }
  }
}

TEST(MqttUrlTest, SchemesAndDefaultPorts) {
  struct Case {
    const char* url;
    const char* address;
    bool tls;
    const char* error;
  };
  // An empty `error` marks a URL that must parse. The bracketed IPv6 case checks that the colons
  // inside the brackets aren't taken for the start of the port.
  const Case cases[] = {
      {"tcp://h", "h:1883", false, ""},
      {"mqtt://h:1", "h:1", false, ""},
      {"ssl://h", "h:8883", true, ""},
      {"tls://[::1]:9", "[::1]:9", true, ""},
      {"ws://h", "", false, "mqtt: scheme \"ws\" is not supported"},
      {"tcp://", "", false, "mqtt: broker URL has no host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto b = ParseBrokerURL(c.url);
    if (*c.error != '\0') {
      ASSERT_FALSE(b.ok());
      EXPECT_EQ(b.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(b.ok()) << b.error().message();
    EXPECT_EQ(b->address, c.address);
    EXPECT_EQ(b->tls, c.tls);
  }
}

TEST(MqttIdTest, RandomIdentifiersUseTheBase32Alphabet) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    const std::string id = RandomClientId();
    ASSERT_EQ(id.size(), 23u);
    EXPECT_EQ(id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"),
              std::string::npos)
        << id;
    seen.insert(id);
  }
  // 23 characters of 5 bits give 115 random bits, so a repeat among 20 draws would point to a
  // broken source, not to chance.
  EXPECT_EQ(seen.size(), 20u);
}

}  // namespace
}  // namespace quorvane::mqtt
