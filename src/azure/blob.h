#pragma once

// Our own Azure Blob Storage layer: Shared Key signing, SAS URLs, bearer
// tokens, and the three calls the destination makes (upload a block blob in
// one request, get container properties, list at most a few blobs). Each
// call is one request over the caller's client, never retried here.
//
// Errors hold the operation, the status and the service's error code, and
// nothing of the request: no URL, SAS query, key, token or signature (the
// service's own message can quote the string it signed, so it is left out).
//
// Thread-safety: a BlobClient is immutable after construction; calls may
// run on any thread at once.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/context.h"
#include "src/base/result.h"
#include "src/transport/http_client.h"

namespace quorvane::azure {

inline constexpr std::string_view kApiVersion = "2021-08-06";

struct ResponseError {
  int status = 0;
  std::string code{};  // x-ms-error-code, else the XML body's <Code>
};

inline const ResponseError* AsResponseError(const base::Error& err) {
  return base::As<ResponseError>(err);
}

// The error code of an error answer (header first, then the body).
std::string DecodeErrorCode(const transport::HttpResponse& resp);

// A bearer token for the storage scope, fetched or cached by the source.
using TokenSource =
    std::function<base::Result<std::string>(const base::Context&)>;

struct SharedKey {
  std::string account{};
  std::string key{};  // the decoded account key bytes
};

// The Shared Key Authorization value of `req` (which already carries its
// x-ms-date and x-ms-version headers). Exposed for the tests.
base::Result<std::string> SharedKeyAuthorization(
    const transport::HttpRequest& req, const SharedKey& key);

struct BlobOptions {
  // The account's service URL, e.g. "https://acct.blob.core.windows.net"
  // or "http://127.0.0.1:10000/devstoreaccount1"; for SAS it carries the
  // token as its query.
  std::string service_url{};
  std::shared_ptr<transport::HttpClient> http{};
  // At most one of these; none: the URL's SAS query is the credential.
  std::optional<SharedKey> shared_key{};
  TokenSource token{};
  std::function<std::chrono::system_clock::time_point()> now{};
};

// Shared Key credentials from an account name and a Base64 key. Errors: a
// key that is not Base64 or decodes to nothing (the key is not quoted).
base::Result<SharedKey> NewSharedKey(std::string_view account,
                                     std::string_view base64_key);

struct Upload {
  std::string_view container{};
  std::string_view name{};
  std::string_view body{};
  std::string_view content_type{};
  std::string_view content_encoding{};  // empty: none
};

class BlobClient {
 public:
  // Errors: a service URL that does not parse as http or https.
  static base::Result<std::unique_ptr<BlobClient>> New(BlobOptions options);

  base::Error UploadBlockBlob(const base::Context& ctx, const Upload& up) const;
  base::Error GetContainerProperties(const base::Context& ctx,
                                     std::string_view container) const;
  // The names of at most `max` blobs of the container's first page.
  base::Result<std::vector<std::string>> ListBlobs(
      const base::Context& ctx, std::string_view container, int max) const;

  // The request URL of `path` (already escaped, starting with "/") with
  // the extra query parameters `query` ahead of a SAS token.
  std::string URLFor(std::string_view path, std::string_view query) const;

 private:
  explicit BlobClient(BlobOptions options, std::string base, std::string sas);
  base::Result<transport::HttpResponse> Call(const base::Context& ctx,
                                             transport::HttpRequest req,
                                             std::string_view operation) const;

  BlobOptions options_;
  std::string base_;  // scheme, host and path of the service URL
  std::string sas_;   // its query, without "?"
};

// The Azure default credential chain of a worker host. It searches the
// environment's service principal: AZURE_TENANT_ID, AZURE_CLIENT_ID and
// AZURE_CLIENT_SECRET, exchanged for a storage token at
// AZURE_AUTHORITY_HOST (else "https://login.microsoftonline.com") and kept
// until a minute before it expires. Managed identity and developer tool
// logins are not searched: they need endpoints or programs off this
// process. Error when nothing is configured: "no Azure credentials in the
// environment".
using Getenv = std::function<std::string(const std::string&)>;
TokenSource DefaultCredential(Getenv getenv,
                              std::shared_ptr<transport::HttpClient> http);

}  // namespace quorvane::azure
