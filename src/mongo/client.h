#pragma once

// A MongoDB client over libmongoc: one client of one deployment, connected
// and pinged at once, that inserts documents in ordered batches.
//
// The driver's calls block; they are bounded by time-outs taken from the
// context given to Connect (connection, server selection and every socket
// read and write), or fixed in the options given to Open, not by later
// contexts.
//
// Thread-safety: one client belongs to one thread at a time; it starts no
// thread (libmongoc's single-threaded client).

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/result.h"
#include "src/mongo/document.h"

struct _mongoc_client_t;

namespace quorvane::mongo {

struct TlsFiles {
  std::string ca{};    // empty: the system's trusted roots
  std::string cert{};  // with `key` (or holding the key itself): client
  std::string key{};
};

struct Options {
  std::string uri{};  // the connection string
  // Not empty: the credential, replacing the string's whole credential
  // (its mechanism and authentication database fall back to the
  // driver's defaults).
  std::string username{};
  std::string password{};
  // Set: TLS with these files, the server's chain and host name checked.
  std::optional<TlsFiles> tls{};
  // For Open (positive): how long a command looks for a server, trying
  // again until then rather than once, and how long each socket read or
  // write waits.
  std::chrono::milliseconds server_selection{0};
  std::chrono::milliseconds socket{0};
};

// The connection string without its credential: the user information and
// the options that belong to it (authMechanism, authSource,
// authMechanismProperties) taken out.
std::string WithoutCredential(std::string_view uri);

class Client {
 public:
  // Creates the client and pings the deployment under `ctx`. Errors: a
  // connection string the driver refuses, TLS files it cannot use, the
  // ping's failure.
  static base::Result<std::unique_ptr<Client>> Connect(const base::Context& ctx,
                                                       const Options& options);
  // Creates the client without waiting for a server: the first command
  // finds one, within the options' time-outs. Errors: a connection string
  // the driver refuses, TLS files it cannot use.
  static base::Result<std::unique_ptr<Client>> Open(const Options& options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One ordered insert of `docs` into `database`.`collection` with the
  // default write options; the driver's or the server's error. The
  // documents before a failing one stay inserted.
  base::Error InsertMany(std::string_view database, std::string_view collection,
                         std::span<const Document> docs);

  // Runs `command` on `database` (primary read preference) and returns the
  // reply; the driver's or the server's error.
  base::Result<Document> Command(std::string_view database,
                                 const Document& command);

 private:
  Client() = default;
  // The client of `options`; `ctx` (when given) bounds the driver's waits.
  static base::Result<std::unique_ptr<Client>> Create(const base::Context* ctx,
                                                      const Options& options);

  _mongoc_client_t* client_ = nullptr;
  std::string pem_file_;  // a certificate and key joined for the driver
};

}  // namespace quorvane::mongo
