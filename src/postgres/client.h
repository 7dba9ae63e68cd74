#pragma once

// A PostgreSQL client over libpq, one connection: connects from a
// connection string (URL or key=value form) with the credentials and TLS
// files given apart from it, runs single statements, and runs one
// statement many times in pipeline mode, all of them sent in one exchange.
//
// Every call is bounded by the caller's context: the connection is
// non-blocking and its socket is polled against the deadline. A call that
// fails on the wire (time-out, lost connection) leaves the connection
// broken, and every later call fails at once.
//
// Thread-safety: one connection belongs to one thread at a time; it starts
// no thread.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/result.h"

struct pg_conn;

namespace quorvane::postgres {

// TLS files as the destination's settings name them.
struct TlsFiles {
  std::string ca{};    // empty: the system's trusted roots
  std::string cert{};  // with `key`: the client certificate
  std::string key{};
  std::string server_name{};  // empty: the host of the connection string
};

struct Options {
  // The connection string, parsed by libpq; credentials and TLS are taken
  // from it unless set below.
  std::string conninfo{};
  // Not empty: the user, with `password` (empty: no password), replacing
  // the string's user and password.
  std::string username{};
  std::string password{};
  // Set: TLS with full verification (chain and host name) using these
  // files, whatever TLS mode the string asks for, and never a fallback to
  // an unencrypted connection.
  std::optional<TlsFiles> tls{};
};

// The connection parameters libpq is handed for `options`, as parallel
// keyword and value lists (values never empty). Errors: a string libpq
// cannot parse (its text), several hosts with a TLS server name.
struct Params {
  std::vector<std::string> keywords;
  std::vector<std::string> values;
  const std::string* Find(std::string_view keyword) const;
};
base::Result<Params> ConnectParams(const Options& options);

class Conn {
 public:
  // Connects under `ctx`; libpq's refusal (server, authentication, TLS) is
  // the error.
  static base::Result<std::unique_ptr<Conn>> Connect(const base::Context& ctx,
                                                     const Options& options);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Runs `sql` (no parameters; several statements allowed) and reads every
  // result; the first refused statement's error.
  base::Error Exec(const base::Context& ctx, std::string_view sql);

  // The rows of a query, every value as text; row i is cells[i * width ..
  // i * width + width), nullopt for SQL NULL.
  struct Table {
    int width = 0;
    std::vector<std::optional<std::string>> cells;
    size_t rows() const {
      return width > 0 ? cells.size() / static_cast<size_t>(width) : 0;
    }
  };
  // Runs one statement without parameters and reads its rows; the
  // server's error.
  base::Result<Table> Query(const base::Context& ctx, std::string_view sql);

  // Rows of text parameters for Pipeline: row i is values[i * width ..
  // i * width + width); a null pointer is SQL NULL.
  struct Rows {
    int width = 0;
    std::span<const char* const> values;
  };
  // Prepares `sql` once and executes it for every row, all queued in
  // pipeline mode and sent in one exchange, then reads every result; the
  // first refused statement's error (the later ones are skipped by the
  // server).
  base::Error Pipeline(const base::Context& ctx, std::string_view sql,
                       const Rows& rows);

  // True while a transaction is open (also a failed one).
  bool InTransaction() const;
  // False once a call failed on the wire.
  bool ok() const { return conn_ != nullptr; }
  // The underlying connection, for tests; null once broken.
  pg_conn* raw() const { return conn_; }

 private:
  explicit Conn(pg_conn* conn) : conn_(conn) {}

  // Writes what libpq has buffered, reading meanwhile so that the server
  // never stalls on a full socket.
  base::Error Flush(const base::Context& ctx);
  // Waits until a whole result can be taken.
  base::Error AwaitResult(const base::Context& ctx);
  // Drops the connection after a failure on the wire; returns `err`.
  base::Error Broken(base::Error err);

  pg_conn* conn_;
};

}  // namespace quorvane::postgres
