/*
 * Opens PostgreSQL connections and runs statements through libpq's non-blocking calls, so that a
 * context can end the waits on the socket. ConnectParams merges the connection string with the
 * separate credentials and TLS files, and Connect then polls the handshake to its end. Exec, Query
 * and Pipeline send their work, call Flush, and alternate AwaitResult with PQgetResult until the
 * results are drained. An error the server reports for a statement is returned and the connection
 * stays open. A failed send, wait or read goes through Broken, which closes it, and later
 * statements then get "connection closed".
 */
#include "src/postgres/client.h"

#include <libpq-fe.h>
#include <netdb.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <utility>

#include "src/base/deadline.h"

namespace quorvane::postgres {
namespace {

// How often a wait looks at the context when no deadline comes sooner.
constexpr std::chrono::milliseconds kCancelPoll{50};

// libpq ends its texts with a line break.
std::string Trimmed(const char* text) {
  // Null is read as empty text, since a std::string must not be built from a null pointer.
  std::string s = text != nullptr ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The text belongs to the connection, so it is copied here before a caller closes it. The fallback
// keeps a failure from carrying an empty message.
base::Error ConnError(pg_conn* conn) {
  std::string text = Trimmed(PQerrorMessage(conn));
  if (text.empty()) text = "postgres: connection failed";
  return base::Error::New(std::move(text));
}

// Copies the text out of the result, so it must run before PQclear.
base::Error ResultError(const PGresult* res) {
  std::string text = Trimmed(PQresultErrorMessage(res));
  if (text.empty()) text = "postgres: statement failed";
  return base::Error::New(std::move(text));
}

// Waits until the socket is ready for one of `events`; the ready events.
base::Result<short> WaitSocket(const base::Context& ctx, int fd, short events) {
  // PQsocket gives -1 when no socket is open. poll skips negative descriptors, so without this
  // check the loop would run until the context ended.
  if (fd < 0) return base::Error::New("postgres: connection has no socket");
  for (;;) {
    // Checked before the first poll, so a context that is already done wins even over a socket
    // that is ready.
    if (ctx.Done()) return ctx.Err();
    // One poll lasts 50 ms at most, which bounds how late a cancellation without a deadline is
    // noticed.
    const std::chrono::milliseconds wait = base::TimeLeft(ctx, kCancelPoll);
    pollfd p{fd, events, 0};
    const int n = poll(&p, 1, static_cast<int>(wait.count()));
    // The result may hold POLLERR or POLLHUP, which poll reports unasked, so callers must not
    // expect only the events they named.
    if (n > 0) return p.revents;
    // A timeout (0) and an interrupting signal both go round again and look at the context first.
    if (n < 0 && errno != EINTR) {
      return base::Error::New("postgres: poll failed");
    }
  }
}

// Options TLS replaces whatever the string says of them.
constexpr std::string_view kTlsKeys[] = {
    "sslmode", "requiressl", "sslrootcert", "sslcert",  "sslkey",
    "sslcrl",  "sslcrldir",  "sslpassword", "sslsni",
};

// The trusted roots of the system as one file: libpq 15 takes no other form.
std::string SystemRootsFile() {
  // OpenSSL names the environment variable that overrides its built-in path, so the override is
  // honoured here too. The file is not opened, so a missing one shows up only when libpq connects.
  const char* env = std::getenv(X509_get_default_cert_file_env());
  if (env != nullptr && *env != '\0') return env;
  return X509_get_default_cert_file();
}

// The numeric address of `host` (first of the resolver's answers).
base::Result<std::string> NumericAddress(const std::string& host) {
  // The family stays open, so the answer may be IPv4 or IPv6.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0 || found == nullptr) {
    return base::Error::New("postgres: cannot resolve host: " +
                            std::string(gai_strerror(rc)));
  }
  // NI_NUMERICHOST asks for the address in digits and not for a name from a reverse lookup.
  char text[NI_MAXHOST];
  const int nrc = getnameinfo(found->ai_addr, found->ai_addrlen, text,
                              sizeof(text), nullptr, 0, NI_NUMERICHOST);
  // The list is released before the result is checked, so both outcomes free it; the text has
  // already been copied out.
  freeaddrinfo(found);
  if (nrc != 0) return base::Error::New("postgres: cannot resolve host");
  return std::string(text);
}

}  // namespace

// Returns null for an absent keyword. The pointer leads into `values` and goes stale when an entry
// is added.
const std::string* Params::Find(std::string_view keyword) const {
  for (size_t i = 0; i < keywords.size(); ++i) {
    if (keywords[i] == keyword) return &values[i];
  }
  return nullptr;
}

// The string is read first and the separate options are put on top, so the options win. For
// example, "user=a password=b" with username c and no password gives user c and a passfile entry,
// with neither a nor b left.
base::Result<Params> ConnectParams(const Options& options) {
  char* err = nullptr;
  // The parsed list has an entry for each keyword libpq knows, with a null value where the string
  // says nothing.
  PQconninfoOption* parsed = PQconninfoParse(options.conninfo.c_str(), &err);
  if (parsed == nullptr) {
    std::string text = err != nullptr ? Trimmed(err) : "out of memory";
    // libpq allocated the message, so libpq has to free it; PQfreemem accepts null.
    PQfreemem(err);
    return base::Error::New("postgres: " + text);
  }
  Params p;
  // Keeps one entry per keyword: a later call replaces the value in place, which is what lets the
  // options override the string.
  auto put = [&p](std::string_view key, std::string value) {
    for (size_t i = 0; i < p.keywords.size(); ++i) {
      if (p.keywords[i] == key) {
        p.values[i] = std::move(value);
        return;
      }
    }
    p.keywords.emplace_back(key);
    p.values.push_back(std::move(value));
  };
  for (PQconninfoOption* o = parsed; o->keyword != nullptr; ++o) {
    if (o->val == nullptr || *o->val == '\0') continue;
    const std::string_view key = o->keyword;
    // Both are dropped together, so a password from the string is never sent for a user given
    // separately.
    if (!options.username.empty() && (key == "user" || key == "password")) {
      continue;
    }
    // Without this, a key such as sslcrl, which is not put again below, would survive from the
    // string and mix with the TLS options.
    if (options.tls.has_value() &&
        std::find(std::begin(kTlsKeys), std::end(kTlsKeys), key) !=
            std::end(kTlsKeys)) {
      continue;
    }
    put(key, o->val);
  }
  // put has copied the values, so the list can go now, ahead of the early returns below.
  PQconninfoFree(parsed);

  if (!options.username.empty()) {
    put("user", options.username);
    if (!options.password.empty()) {
      put("password", options.password);
    } else {
      // libpq takes an empty value as unset and would look for a password
      // in the password file: the user was given without one. A path below
      // a device can never exist, so libpq passes it over without a word.
      put("passfile", "/dev/null/pgpass");
    }
  }
  if (options.tls.has_value()) {
    const TlsFiles& tls = *options.tls;
    // verify-full checks both the certificate chain and the host name.
    put("sslmode", "verify-full");
    // The root file is always named here, because libpq would otherwise look for one in the user's
    // home directory.
    put("sslrootcert", tls.ca.empty() ? SystemRootsFile() : tls.ca);
    if (!tls.cert.empty()) put("sslcert", tls.cert);
    if (!tls.key.empty()) put("sslkey", tls.key);
    put("sslsni", "1");
    if (!tls.server_name.empty()) {
      // libpq checks the certificate against "host" and dials "hostaddr"
      // when both are given: the name goes into the one, the address the
      // string names into the other.
      const std::string* host = p.Find("host");
      const std::string* addr = p.Find("hostaddr");
      // An address in the string comes before the host, as libpq would dial it too. The
      // conditional yields a copy, so `target` stays valid when put grows the lists.
      const std::string& target = addr != nullptr ? *addr
                                  : host != nullptr ? *host
                                                    : std::string();
      // A leading slash means a Unix socket directory and a comma means several hosts, such as
      // "a,b"; neither can be turned into a single address.
      if (target.empty() || target.front() == '/' ||
          target.find(',') != std::string::npos) {
        return base::Error::New(
            "postgres: a TLS server name needs exactly one TCP host");
      }
      std::string numeric = target;
      if (addr == nullptr) {
        base::Result<std::string> resolved = NumericAddress(target);
        if (!resolved.ok()) return resolved.error();
        numeric = std::move(resolved).value();
      }
      // With host=a and server name b, libpq now dials the address of a and checks the certificate
      // against b.
      put("hostaddr", numeric);
      put("host", tls.server_name);
    }
  }
  return p;
}

base::Result<std::unique_ptr<Conn>> Conn::Connect(const base::Context& ctx,
                                                  const Options& options) {
  base::Result<Params> params = ConnectParams(options);
  if (!params.ok()) return params.error();
  // libpq wants two parallel arrays that end in null. The pointers borrow from `params`, which
  // must stay unchanged until the start call returns.
  std::vector<const char*> keys;
  std::vector<const char*> values;
  for (size_t i = 0; i < params->keywords.size(); ++i) {
    keys.push_back(params->keywords[i].c_str());
    values.push_back(params->values[i].c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  // With expand_dbname at 0 the database name is taken literally, so a connection string inside it
  // cannot override the settings made above.
  pg_conn* raw = PQconnectStartParams(keys.data(), values.data(),
                                      /*expand_dbname=*/0);
  if (raw == nullptr) return base::Error::New("postgres: out of memory");
  // The object owns the handle from here on. Even a failed start has to be finished, and the early
  // returns below do that through the destructor.
  std::unique_ptr<Conn> conn(new Conn(raw));
  if (PQstatus(raw) == CONNECTION_BAD) return ConnError(raw);
  // Notices (a table that exists already, ...) are no one's business here.
  PQsetNoticeProcessor(raw, [](void*, const char*) {}, nullptr);
  // libpq asks callers to begin as if PQconnectPoll had just asked for writing, so the first wait
  // is for POLLOUT.
  PostgresPollingStatusType state = PGRES_POLLING_WRITING;
  while (state != PGRES_POLLING_OK) {
    if (state == PGRES_POLLING_FAILED) return ConnError(raw);
    // The socket is asked for on every round because libpq may open a new one when it moves on to
    // the next address.
    base::Result<short> ready = WaitSocket(
        ctx, PQsocket(raw),
        state == PGRES_POLLING_READING ? POLLIN : POLLOUT);
    if (!ready.ok()) return ready.error();
    state = PQconnectPoll(raw);
  }
  // Flush relies on this: in blocking mode PQflush could hang where the context is not looked at.
  if (PQsetnonblocking(raw, 1) != 0) return ConnError(raw);
  return conn;
}

Conn::~Conn() {
  if (conn_ != nullptr) PQfinish(conn_);
}

// The error is taken by value and is complete before the handle goes, since its text often comes
// from the connection itself. Closing is needed after an abandoned wait: results of the old
// statement could still arrive and be taken for those of the next one.
base::Error Conn::Broken(base::Error err) {
  if (conn_ != nullptr) {
    PQfinish(conn_);
    conn_ = nullptr;
  }
  return err;
}

bool Conn::InTransaction() const {
  if (conn_ == nullptr) return false;
  const PGTransactionStatusType s = PQtransactionStatus(conn_);
  // A transaction that has failed counts too, since it stays open until it is rolled back.
  return s == PQTRANS_INTRANS || s == PQTRANS_INERROR;
}

base::Error Conn::Flush(const base::Context& ctx) {
  for (;;) {
    const int rc = PQflush(conn_);
    if (rc == 0) return base::Error();
    if (rc < 0) return Broken(ConnError(conn_));
    // Waiting for input as well avoids a deadlock: a server blocked on sending results stops
    // reading, and then the rest of the request could never leave.
    base::Result<short> ready =
        WaitSocket(ctx, PQsocket(conn_), POLLIN | POLLOUT);
    if (!ready.ok()) return Broken(ready.error());
    // Errors and hangups also lead to a read, so that libpq notices the failure and records its
    // text. When the socket is only writable, the loop just flushes again.
    if ((ready.value() & (POLLIN | POLLERR | POLLHUP)) != 0 &&
        PQconsumeInput(conn_) == 0) {
      return Broken(ConnError(conn_));
    }
  }
}

base::Error Conn::AwaitResult(const base::Context& ctx) {
  // While libpq is busy, PQgetResult would block. Only newly read input can change that, so each
  // round waits, reads and asks again.
  while (PQisBusy(conn_) != 0) {
    base::Result<short> ready = WaitSocket(ctx, PQsocket(conn_), POLLIN);
    if (!ready.ok()) return Broken(ready.error());
    if (PQconsumeInput(conn_) == 0) return Broken(ConnError(conn_));
  }
  return base::Error();
}

base::Error Conn::Exec(const base::Context& ctx, std::string_view sql) {
  if (conn_ == nullptr) return base::Error::New("postgres: connection closed");
  // The copy supplies the terminating null that a string_view does not promise. This is the simple
  // protocol, so the text may hold several statements.
  if (PQsendQuery(conn_, std::string(sql).c_str()) == 0) {
    return Broken(ConnError(conn_));
  }
  QV_RETURN_IF_ERROR(Flush(ctx));
  base::Error first;
  for (;;) {
    QV_RETURN_IF_ERROR(AwaitResult(ctx));
    PGresult* res = PQgetResult(conn_);
    // Null marks the end of the command. The loop must get there even after an error, because
    // libpq refuses a new command while results are outstanding.
    if (res == nullptr) break;
    if (PQresultStatus(res) == PGRES_FATAL_ERROR && first.ok()) {
      first = ResultError(res);
    }
    PQclear(res);
  }
  return first;
}

base::Result<Conn::Table> Conn::Query(const base::Context& ctx,
                                      std::string_view sql) {
  if (conn_ == nullptr) return base::Error::New("postgres: connection closed");
  // The extended protocol takes exactly one statement.
  if (PQsendQueryParams(conn_, std::string(sql).c_str(), 0, nullptr, nullptr,
                        nullptr, nullptr, /*resultFormat=*/0) == 0) {
    return Broken(ConnError(conn_));
  }
  QV_RETURN_IF_ERROR(Flush(ctx));
  base::Error first;
  Table table;
  for (;;) {
    QV_RETURN_IF_ERROR(AwaitResult(ctx));
    PGresult* res = PQgetResult(conn_);
    if (res == nullptr) break;
    const ExecStatusType status = PQresultStatus(res);
    if (status == PGRES_TUPLES_OK && first.ok()) {
      // Cells are stored row by row, so row r, column c sits at r * width + c: with width 3, row
      // 2, column 1 is cell 7. The cast makes the size product run in size_t and not in int.
      table.width = PQnfields(res);
      const int rows = PQntuples(res);
      table.cells.reserve(static_cast<size_t>(rows) * table.width);
      for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < table.width; ++c) {
          // PQgetvalue gives an empty string for a null too, so the null has to be asked for
          // separately.
          if (PQgetisnull(res, r, c) != 0) {
            table.cells.emplace_back();
          } else {
            table.cells.emplace_back(
                std::string(PQgetvalue(res, r, c), PQgetlength(res, r, c)));
          }
        }
      }
    } else if (status == PGRES_FATAL_ERROR && first.ok()) {
      first = ResultError(res);
    }
    PQclear(res);
  }
  // Rows collected before an error are dropped: the caller gets either the whole table or the
  // error.
  if (!first.ok()) return first;
  return table;
}

base::Error Conn::Pipeline(const base::Context& ctx, std::string_view sql,
                           const Rows& rows) {
  if (conn_ == nullptr) return base::Error::New("postgres: connection closed");
  // Values lie flat, so 6 of them at width 2 make 3 rows. A width of 0 gives no rows and avoids a
  // division by zero.
  const size_t count =
      rows.width > 0 ? rows.values.size() / static_cast<size_t>(rows.width) : 0;
  if (PQenterPipelineMode(conn_) == 0) return Broken(ConnError(conn_));
  // The unnamed statement is parsed once; each row then costs a bind and
  // an execute only.
  bool queued = PQsendPrepare(conn_, "", std::string(sql).c_str(), rows.width,
                              nullptr) != 0;
  // Row i starts at i * width: with width 3, row 2 uses values 6 to 8. A null pointer among them
  // is sent as an SQL null. The first failed call stops the loop.
  for (size_t i = 0; queued && i < count; ++i) {
    queued = PQsendQueryPrepared(conn_, "", rows.width,
                                 rows.values.data() + i * rows.width, nullptr,
                                 nullptr, 0) != 0;
  }
  // The sync ends the batch. Unless a transaction is already open, the server runs everything
  // before it as one, so a failing row also undoes the rows ahead of it.
  if (!queued || PQpipelineSync(conn_) == 0) return Broken(ConnError(conn_));
  QV_RETURN_IF_ERROR(Flush(ctx));
  base::Error first;
  // In pipeline mode a null result only separates statements, so the loop ends at the sync result
  // and not at the first null.
  for (bool synced = false; !synced;) {
    QV_RETURN_IF_ERROR(AwaitResult(ctx));
    PGresult* res = PQgetResult(conn_);
    if (res == nullptr) continue;  // the end of one statement's results
    switch (PQresultStatus(res)) {
      case PGRES_PIPELINE_SYNC:
        synced = true;
        break;
      case PGRES_FATAL_ERROR:
        // Statements after the failed one come back as aborted, not as errors, and fall to the
        // default branch; the first error is the real cause.
        if (first.ok()) first = ResultError(res);
        break;
      default:
        break;
    }
    PQclear(res);
  }
  // libpq leaves pipeline mode only when all results have been read, which the sync above ensures.
  // Exec needs this, since PQsendQuery is not allowed in that mode.
  if (PQexitPipelineMode(conn_) == 0) return Broken(ConnError(conn_));
  return first;
}

}  // namespace quorvane::postgres
