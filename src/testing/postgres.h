#pragma once

// A throw-away PostgreSQL 15 server for tests: initdb and pg_ctl in a
// temporary directory, listening on a free loopback port (no Unix socket),
// TLS on with a certificate made at test time (`pki()`), plain connections
// accepted too. The role "postgres" logs in without a password; every
// other role must give its password (SCRAM). The server stops when the
// object goes away.
//
// PostgreSQL refuses to run as root: under root the server's files belong
// to the unprivileged user "nobody" and initdb, pg_ctl and the server run
// as that user (setpriv). `present()` is false without the server's
// programs; `Why()` tells why a server that is present did not start.
//
// Thread-safety: owned by one test thread; `Shared()` is made once.

#include <memory>
#include <string>
#include <vector>

#include "src/testing/temp_dir.h"
#include "src/testing/test_pki.h"

namespace quorvane::testing {

class PostgresServer {
 public:
  // `extra_conf` is appended to postgresql.conf, after the settings above
  // it, which it may override.
  explicit PostgresServer(const std::string& extra_conf = "");
  ~PostgresServer();
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  // One server for the whole test process, started on first use.
  static PostgresServer& Shared();

  static bool present();
  bool ready() const { return ready_; }
  // Empty when ready; else what went wrong, with the programs' output.
  const std::string& Why() const { return why_; }
  int port() const { return port_; }
  // "host=127.0.0.1 port=<port> user=<user> dbname=postgres".
  std::string Conninfo(const std::string& user = "postgres") const;
  // "postgresql://127.0.0.1:<port>/postgres?user=<user>" (a destination's
  // address carries no user information).
  std::string Url(const std::string& user = "postgres") const;
  // The CA that signed the server's certificate (for 127.0.0.1 and
  // localhost), and a client pair and a foreign one.
  const TestPki& pki() const { return pki_; }
  std::string Log() const;

 private:
  // Runs a server program to its end as the server's user; its output on
  // failure.
  bool Run(const std::string& program, const std::vector<std::string>& args,
           std::string* output) const;

  TempDir dir_;
  TestPki pki_;
  int port_ = 0;
  bool as_nobody_ = false;
  bool ready_ = false;
  std::string why_;
};

}  // namespace quorvane::testing
