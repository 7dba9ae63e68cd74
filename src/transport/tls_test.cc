#include "src/transport/tls.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <fstream>
#include <string>

#include "src/base/json/parse.h"
#include "src/testing/temp_dir.h"
#include "src/transport/tls_pem.h"
#include "src/transport/testutil/tls_test_util.h"

namespace quorvane::transport {
namespace {

using testutil::Handshake;
using testutil::HandshakeOutcome;

base::json::Value Config(
    std::initializer_list<std::pair<const char*, std::string>> members) {
  base::json::Value v = base::json::Value::MakeObject();
  for (const auto& m : members) v.Set(m.first, base::json::Value(m.second));
  return v;
}

class TlsTest : public ::testing::Test {
 protected:
  TlsTest() : pki_(testutil::MakePki(dir_.path())) {}

  // A server context from our own settings.
  SslCtx Server(base::json::Value config) {
    base::Result<TlsSettings> s = TLS(config, true);
    EXPECT_TRUE(s.ok()) << s.error().message();
    base::Result<SslCtx> ctx = NewSslCtx(*s);
    EXPECT_TRUE(ctx.ok()) << ctx.error().message();
    return std::move(ctx).value();
  }

  SslCtx DefaultServer() {
    return Server(
        Config({{"tls_cert", pki_.server_cert}, {"tls_key", pki_.server_key}}));
  }

  // A client connection from our own settings, dialling `host`.
  HandshakeOutcome Connect(SSL_CTX* server, const base::json::Value& config,
                           const std::string& host) {
    base::Result<TlsSettings> s = TLS(config, false);
    EXPECT_TRUE(s.ok()) << s.error().message();
    if (!s.ok()) return {};
    base::Result<SslCtx> client = NewSslCtx(*s);
    EXPECT_TRUE(client.ok()) << client.error().message();
    const TlsSettings settings = *s;
    return Handshake(server, client->get(), [&settings, &host](SSL* ssl) {
      return settings.PrepareClient(ssl, host);
    });
  }

  testing::TempDir dir_;
  testutil::Pki pki_;
};

TEST_F(TlsTest, SettingsErrors) {
  testing::WriteAll(dir_.Join("text.pem"), "just some text\n");
  struct Case {
    const char* label;
    base::json::Value config;
    std::string want;
  } cases[] = {
      {"plain text CA", Config({{"tls_ca", dir_.Join("text.pem")}}),
       "CA 证书无效"},
      {"missing CA", Config({{"tls_ca", dir_.Join("none.pem")}}),
       "open " + dir_.Join("none.pem") + ": No such file or directory"},
      {"missing key", Config({{"tls_cert", pki_.client_cert}}),
       "open : No such file or directory"},
      {"certificate without PEM",
       Config(
           {{"tls_cert", dir_.Join("text.pem")}, {"tls_key", pki_.client_key}}),
       "tls: failed to find any PEM data in certificate input"},
      {"key without PEM",
       Config({{"tls_cert", pki_.client_cert},
               {"tls_key", dir_.Join("text.pem")}}),
       "tls: failed to find any PEM data in key input"},
      {"mismatched key",
       Config({{"tls_cert", pki_.client_cert}, {"tls_key", pki_.server_key}}),
       "tls: private key does not match public key"},
      {"key alone is ignored", Config({{"tls_key", dir_.Join("none.pem")}}),
       ""},
      {"values that are not text",
       base::json::Parse(R"({"tls_ca":5,"tls_cert":true})").value(), ""},
      {"not an object", base::json::Value(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    base::Result<TlsSettings> s = TLS(c.config, false);
    EXPECT_EQ(s.error().message(), c.want);
  }
  EXPECT_TRUE(TLS(Config({{"tls_ca", dir_.Join("text.pem")}}), true)
                  .error()
                  .Is(ErrInvalidCA));
}

TEST_F(TlsTest, PemCertificateCount) {
  const std::string ca = testing::ReadAll(pki_.ca);
  const std::string key = testing::ReadAll(pki_.client_key);
  struct Case {
    const char* label;
    std::string pem;
    size_t want;
  } cases[] = {
      {"empty", "", 0},
      {"plain text", "just some text\n", 0},
      {"a key only", key, 0},
      {"one certificate", ca, 1},
      {"key and two certificates", key + ca + ca, 2},
      {"a block cut short", ca.substr(0, ca.size() / 2), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(PemCertificateCount(c.pem), c.want);
  }
}

TEST_F(TlsTest, PemTextsCarryTheMaterial) {
  base::Result<TlsSettings> none = TLS(Config({}), false);
  ASSERT_TRUE(none.ok());
  base::Result<TlsPem> empty = PemOf(*none);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->roots.empty() && empty->chain.empty() &&
              empty->key.empty());

  base::Result<TlsSettings> s =
      TLS(Config({{"tls_ca", pki_.ca},
                  {"tls_cert", pki_.client_cert},
                  {"tls_key", pki_.client_key}}),
          false);
  ASSERT_TRUE(s.ok()) << s.error().message();
  base::Result<TlsPem> pem = PemOf(*s);
  ASSERT_TRUE(pem.ok()) << pem.error().message();
  EXPECT_EQ(PemCertificateCount(pem->roots), 1u);
  EXPECT_EQ(PemCertificateCount(pem->chain), 1u);
  EXPECT_NE(pem->key.find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
  // Written back to files, the texts make the same settings again.
  const std::string ca = dir_.Join("again_ca.pem");
  const std::string cert = dir_.Join("again_cert.pem");
  const std::string key = dir_.Join("again_key.pem");
  for (auto [path, text] : {std::pair{ca, pem->roots},
                            std::pair{cert, pem->chain},
                            std::pair{key, pem->key}}) {
    std::ofstream(path) << text;
  }
  base::Result<TlsSettings> again = TLS(
      Config({{"tls_ca", ca}, {"tls_cert", cert}, {"tls_key", key}}), false);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_TRUE(again->has_ca() && again->has_certificate());
}

TEST_F(TlsTest, ServerNameAloneKeepsSystemRoots) {
  base::Result<TlsSettings> s =
      TLS(Config({{"tls_server_name", "gateway.test"}}), false);
  ASSERT_TRUE(s.ok());
  EXPECT_FALSE(s->has_ca());
  EXPECT_FALSE(s->has_certificate());
  EXPECT_EQ(s->server_name(), "gateway.test");
  EXPECT_EQ(s->ExpectedName("127.0.0.1"), "gateway.test");
  // The test CA is not among the system's roots: the right name alone does
  // not make its server trusted.
  SslCtx server = DefaultServer();
  EXPECT_FALSE(Connect(server.get(),
                       Config({{"tls_server_name", "gateway.test"}}),
                       "127.0.0.1")
                   .client_ok);
}

TEST_F(TlsTest, ClientVerifiesChainAndName) {
  std::string seen_sni;
  SslCtx server = DefaultServer();
  SSL_CTX_set_tlsext_servername_arg(server.get(), &seen_sni);
  SSL_CTX_set_tlsext_servername_callback(
      server.get(), +[](SSL* ssl, int*, void* arg) {
        const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
        *static_cast<std::string*>(arg) = name != nullptr ? name : "";
        return SSL_TLSEXT_ERR_OK;
      });
  struct Case {
    const char* label;
    base::json::Value config;
    const char* host;
    bool ok;
    const char* sni;
  } cases[] = {
      {"trusted CA, dialled name", Config({{"tls_ca", pki_.ca}}), "localhost",
       true, "localhost"},
      {"trusted CA, address", Config({{"tls_ca", pki_.ca}}), "127.0.0.1", true,
       ""},
      {"trusted CA, wrong name", Config({{"tls_ca", pki_.ca}}), "wrong.test",
       false, "wrong.test"},
      {"server name over an address",
       Config({{"tls_ca", pki_.ca}, {"tls_server_name", "gateway.test"}}),
       "127.0.0.1", true, "gateway.test"},
      {"server name not in certificate",
       Config({{"tls_ca", pki_.ca}, {"tls_server_name", "other.test"}}),
       "localhost", false, "other.test"},
      {"untrusted CA", Config({{"tls_ca", pki_.other_ca}}), "localhost", false,
       "localhost"},
      {"system roots", base::json::Value::MakeObject(), "localhost", false,
       "localhost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    seen_sni = "<none>";
    const HandshakeOutcome got = Connect(server.get(), c.config, c.host);
    EXPECT_EQ(got.client_ok, c.ok);
    EXPECT_EQ(seen_sni, c.sni);
  }
}

TEST_F(TlsTest, ServerWithCARequiresClientCertificate) {
  SslCtx server = Server(Config({{"tls_ca", pki_.ca},
                                 {"tls_cert", pki_.server_cert},
                                 {"tls_key", pki_.server_key}}));
  struct Case {
    const char* label;
    base::json::Value client;
    bool ok;
  } cases[] = {
      {"no client certificate", Config({{"tls_ca", pki_.ca}}), false},
      {"client certificate",
       Config({{"tls_ca", pki_.ca},
               {"tls_cert", pki_.client_cert},
               {"tls_key", pki_.client_key}}),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const HandshakeOutcome got = Connect(server.get(), c.client, "localhost");
    EXPECT_EQ(got.server_ok, c.ok);
    EXPECT_EQ(got.client_ok, c.ok);
  }
  // Without a CA the server asks for no certificate.
  SslCtx open_server = DefaultServer();
  EXPECT_TRUE(
      Connect(open_server.get(), Config({{"tls_ca", pki_.ca}}), "localhost")
          .server_ok);
}

TEST_F(TlsTest, RefusesOldProtocolVersions) {
  SslCtx old_server(SSL_CTX_new(TLS_server_method()));
  SSL_CTX_set_security_level(old_server.get(), 0);
  SSL_CTX_set_cipher_list(old_server.get(), "DEFAULT:@SECLEVEL=0");
  SSL_CTX_set_min_proto_version(old_server.get(), TLS1_1_VERSION);
  SSL_CTX_set_max_proto_version(old_server.get(), TLS1_1_VERSION);
  ASSERT_EQ(SSL_CTX_use_certificate_chain_file(old_server.get(),
                                               pki_.server_cert.c_str()),
            1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey_file(
                old_server.get(), pki_.server_key.c_str(), SSL_FILETYPE_PEM),
            1);
  // A client that still speaks TLS 1.1 shows the server really does.
  SslCtx lenient(SSL_CTX_new(TLS_client_method()));
  SSL_CTX_set_security_level(lenient.get(), 0);
  SSL_CTX_set_cipher_list(lenient.get(), "DEFAULT:@SECLEVEL=0");
  SSL_CTX_set_min_proto_version(lenient.get(), TLS1_1_VERSION);
  if (!Handshake(old_server.get(), lenient.get(), [](SSL*) {
         return base::Error();
       }).client_ok) {
    GTEST_SKIP() << "this OpenSSL build cannot speak TLS 1.1";
  }
  EXPECT_FALSE(
      Connect(old_server.get(), Config({{"tls_ca", pki_.ca}}), "localhost")
          .client_ok);
}

}  // namespace
}  // namespace quorvane::transport
