/*
 * Sets up a single-threaded libmongoc client from a connection string, credentials, time-outs and
 * TLS files, and runs inserts and commands on it. Open and Connect both go through Create, which
 * finishes the URI before making the driver's client from it and applies the TLS files afterwards;
 * Connect then adds a ping. Time-outs are fixed in the URI, so later calls cannot change them. The
 * Client object owns the driver's client and, where one was needed, a temporary key file, and its
 * destructor releases both.
 */
#include "src/mongo/client.h"

#include <mongoc/mongoc.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

#include "src/base/deadline.h"
#include "src/base/env.h"
#include "src/base/strings.h"
#include "src/mongo/document_impl.h"

namespace quorvane::mongo {
namespace {

void InitDriver() {
  // mongoc_init has to run before other driver calls and only once per process, also when several
  // threads create clients at the same moment.
  static std::once_flag once;
  std::call_once(once, [] {
    mongoc_init();
    // The driver writes its warnings to standard error otherwise; what
    // matters comes back as an error of the call.
    mongoc_log_set_handler(nullptr, nullptr);
  });
}

base::Error DriverError(const bson_error_t& error) {
  return base::Error::New(error.message[0] != '\0' ? error.message
                                                   : "mongo: driver error");
}

struct UriDeleter {
  void operator()(mongoc_uri_t* uri) const { mongoc_uri_destroy(uri); }
};

// Takes one "name=value" piece of the query. Names are compared in lower case because URI option
// names ignore case; without an equals sign the whole piece counts as the name.
bool CredentialOption(std::string_view option) {
  const std::string key = base::ToLower(option.substr(0, option.find('=')));
  return key == "authmechanism" || key == "authsource" ||
         key == "authmechanismproperties";
}

}  // namespace

std::string WithoutCredential(std::string_view uri) {
  const size_t scheme = uri.find("://");
  if (scheme == std::string_view::npos) return std::string(uri);
  const size_t start = scheme + 3;
  // npos is the largest size_t, so the minimum is the first delimiter present, or npos when there
  // is neither.
  const size_t authority_end =
      std::min(uri.find('/', start), uri.find('?', start));
  const std::string_view authority =
      uri.substr(start, authority_end == std::string_view::npos
                            ? std::string_view::npos
                            : authority_end - start);
  std::string out(uri.substr(0, start));
  // Searching from the right drops the whole user part even if a password holds an unescaped "@".
  const size_t at = authority.rfind('@');
  out += at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (authority_end == std::string_view::npos) return out;
  const std::string_view rest = uri.substr(authority_end);
  const size_t query = rest.find('?');
  out += rest.substr(0, query);
  if (query == std::string_view::npos) return out;
  std::string kept;
  size_t begin = query + 1;
  // Stepping to end + 1 moves past the size after the last option, which ends the loop. Empty
  // pieces, as in "a=1&&b=2", are skipped, and what is kept is joined with "&" even where ";"
  // stood before.
  while (begin <= rest.size()) {
    size_t end = rest.find_first_of("&;", begin);
    if (end == std::string_view::npos) end = rest.size();
    const std::string_view option = rest.substr(begin, end - begin);
    if (!option.empty() && !CredentialOption(option)) {
      if (!kept.empty()) kept += '&';
      kept += option;
    }
    begin = end + 1;
  }
  // The question mark is written only when an option remains, so "h/?authSource=a" becomes "h/".
  if (!kept.empty()) out += "?" + kept;
  return out;
}

base::Result<std::unique_ptr<Client>> Client::Create(const base::Context* ctx,
                                                     const Options& options) {
  InitDriver();
  // The string's own credential is removed only when another replaces it; with an empty user name
  // it stays in force.
  const std::string text = options.username.empty()
                               ? options.uri
                               : WithoutCredential(options.uri);
  bson_error_t error{};
  std::unique_ptr<mongoc_uri_t, UriDeleter> uri(
      mongoc_uri_new_with_error(text.c_str(), &error));
  if (uri == nullptr) return DriverError(error);
  if (!options.username.empty() &&
      (!mongoc_uri_set_username(uri.get(), options.username.c_str()) ||
       !mongoc_uri_set_password(uri.get(), options.password.c_str()))) {
    return base::Error::New("mongo: user name or password is not UTF-8");
  }
  if (ctx != nullptr && ctx->Deadline().has_value()) {
    // The driver knows no contexts: what is left of this one bounds each
    // of its waits from now on.
    const int32_t ms = static_cast<int32_t>(std::max<int64_t>(
        base::TimeLeft(*ctx, std::chrono::milliseconds(INT32_MAX)).count(),
        1));
    for (const char* key : {MONGOC_URI_CONNECTTIMEOUTMS,
                            MONGOC_URI_SERVERSELECTIONTIMEOUTMS,
                            MONGOC_URI_SOCKETTIMEOUTMS}) {
      mongoc_uri_set_option_as_int32(uri.get(), key, ms);
    }
  }
  // These come after the context's values and overwrite them if both are given.
  if (options.server_selection.count() > 0) {
    // The single-threaded client gives up after one failed scan unless
    // told to keep looking for the whole time-out.
    mongoc_uri_set_option_as_int32(
        uri.get(), MONGOC_URI_SERVERSELECTIONTIMEOUTMS,
        static_cast<int32_t>(std::min<int64_t>(options.server_selection.count(),
                                               INT32_MAX)));
    mongoc_uri_set_option_as_bool(uri.get(), MONGOC_URI_SERVERSELECTIONTRYONCE,
                                  false);
  }
  if (options.socket.count() > 0) {
    mongoc_uri_set_option_as_int32(
        uri.get(), MONGOC_URI_SOCKETTIMEOUTMS,
        static_cast<int32_t>(std::min<int64_t>(options.socket.count(),
                                               INT32_MAX)));
  }
  if (options.tls.has_value()) {
    mongoc_uri_set_option_as_bool(uri.get(), MONGOC_URI_TLS, true);
  }

  // The constructor is private, so make_unique cannot be used. From here on an early return runs
  // the destructor, which frees the driver's client and removes the key file.
  std::unique_ptr<Client> client(new Client());
  client->client_ = mongoc_client_new_from_uri_with_error(uri.get(), &error);
  if (client->client_ == nullptr) return DriverError(error);
  mongoc_client_set_error_api(client->client_, MONGOC_ERROR_API_VERSION_2);

  if (options.tls.has_value()) {
    const TlsFiles& tls = *options.tls;
    // The option struct holds bare pointers into `tls` and `pem`, so both must outlive the call
    // that sets it. That is why `pem` is declared outside the block that may replace it.
    mongoc_ssl_opt_t ssl = *mongoc_ssl_opt_get_default();
    ssl.ca_file = tls.ca.empty() ? nullptr : tls.ca.c_str();
    std::string pem = tls.cert;
    // A certificate without a key, or with the same path for both, is passed on as it is.
    if (!tls.cert.empty() && !tls.key.empty() && tls.key != tls.cert) {
      // The driver takes the certificate and its key from one file.
      base::Result<std::string> cert = base::Env::Default()->ReadFile(tls.cert);
      if (!cert.ok()) return cert.error();
      base::Result<std::string> key = base::Env::Default()->ReadFile(tls.key);
      if (!key.ok()) return key.error();
      // mkstemp replaces the X's in place, so this must be a writable array; it creates the file
      // readable by its owner alone.
      char path[] = "/tmp/quorvane-mongo-XXXXXX";
      const int fd = mkstemp(path);
      if (fd < 0) return base::Error::New("mongo: cannot write a key file");
      // Recorded before the write, so that the destructor also removes a file left half written.
      client->pem_file_ = path;
      // The newline keeps the two PEM blocks on separate lines when the certificate file does not
      // end with one.
      const std::string both = *cert + "\n" + *key;
      const bool written =
          write(fd, both.data(), both.size()) ==
          static_cast<ssize_t>(both.size());
      close(fd);
      if (!written) return base::Error::New("mongo: cannot write a key file");
      pem = client->pem_file_;
    }
    ssl.pem_file = pem.empty() ? nullptr : pem.c_str();
    mongoc_client_set_ssl_opts(client->client_, &ssl);
  }
  return client;
}

base::Result<std::unique_ptr<Client>> Client::Open(const Options& options) {
  return Create(nullptr, options);
}

base::Result<std::unique_ptr<Client>> Client::Connect(
    const base::Context& ctx, const Options& options) {
  QV_ASSIGN_OR_RETURN(std::unique_ptr<Client> client, Create(&ctx, options));
  // Creating the client can involve file reads; a context that has ended by now is reported as
  // such instead of starting a blocking ping.
  if (ctx.Done()) return ctx.Err();
  bson_error_t error{};
  bson_t* ping = bson_new();
  BSON_APPEND_INT32(ping, "ping", 1);
  // The single-threaded driver opens no connection until its first command, so this ping is what
  // shows that a server can be reached.
  const bool pinged = mongoc_client_command_simple(
      client->client_, "admin", ping, nullptr, nullptr, &error);
  bson_destroy(ping);
  if (!pinged) return DriverError(error);
  return client;
}

// The driver's client goes first, so the key file exists for as long as the client does.
Client::~Client() {
  if (client_ != nullptr) mongoc_client_destroy(client_);
  if (!pem_file_.empty()) ::unlink(pem_file_.c_str());
}

base::Error Client::InsertMany(std::string_view database,
                               std::string_view collection,
                               std::span<const Document> docs) {
  // An array of libbson's over-aligned type, which no container takes.
  const bson_t** list = static_cast<const bson_t**>(
      bson_malloc(std::max<size_t>(docs.size(), 1) * sizeof(bson_t*)));
  for (size_t i = 0; i < docs.size(); ++i) list[i] = &docs[i].impl().root;
  // The names are copied into strings because a string_view need not end with the null byte that
  // the driver's C interface relies on.
  mongoc_collection_t* coll = mongoc_client_get_collection(
      client_, std::string(database).c_str(), std::string(collection).c_str());
  bson_error_t error{};
  const bool ok = mongoc_collection_insert_many(coll, list, docs.size(),
                                                nullptr, nullptr, &error);
  mongoc_collection_destroy(coll);
  bson_free(list);
  return ok ? base::Error() : DriverError(error);
}

base::Result<Document> Client::Command(std::string_view database,
                                       const Document& command) {
  bson_t reply;
  bson_error_t error{};
  const bool ok = mongoc_client_command_simple(
      client_, std::string(database).c_str(), &command.impl().root, nullptr,
      &reply, &error);
  // The reply is initialised on every way out, also on failure.
  Document out;
  // Assign makes a deep copy, so the reply can be destroyed right after it.
  if (ok) out.impl().Assign(&reply);
  bson_destroy(&reply);
  if (!ok) return DriverError(error);
  return out;
}

}  // namespace quorvane::mongo
