/*
 * Performs one HTTP request per call on a libcurl handle of its own and collects status, headers
 * and body into an HttpResponse. Do sets the options, and libcurl then calls OnHeader for each
 * header line and OnBody for each piece of the body, both writing into the response through a user
 * pointer. Header names are stored as received and compared without regard to case on lookup.
 */
#include "src/testing/http_client.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "src/base/json/value.h"

namespace quorvane::testing {

namespace {

// Clients may be created on several threads, so call_once makes the process-wide setup run a
// single time.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The body can arrive in several pieces, hence the append. Returning anything but the full size
// makes libcurl abort the transfer.
size_t OnBody(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// Gets one line per call, with its line ending, including the status line and the blank line that
// ends the headers.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* headers = static_cast<HeaderList*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  if (line.rfind("HTTP/", 0) == 0) {
    headers->clear();  // a new response (after "100 Continue")
    return size * n;
  }
  const size_t colon = line.find(':');
  // The blank last line ends up here; it is skipped but still reported as consumed, or the
  // transfer would fail.
  if (colon == std::string_view::npos) return size * n;
  // "Content-Type: text/plain" is stored as "Content-Type" and "text/plain", without the space
  // after the colon.
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
    value.remove_prefix(1);
  }
  headers->emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return size * n;
}

}  // namespace

// An absent header and one with an empty value both give ""; Headers tells them apart.
std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& h : headers) {
    if (base::json::EqualFoldASCII(h.first, name)) return h.second;
  }
  return "";
}

std::vector<std::string> HttpResponse::Headers(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& h : headers) {
    if (base::json::EqualFoldASCII(h.first, name)) out.push_back(h.second);
  }
  return out;
}

HttpClient::HttpClient(std::string base_url, HttpClientOptions options)
    : base_url_(std::move(base_url)), options_(std::move(options)) {
  GlobalInit();
}

// The handle is local to the call, so nothing is shared between calls or threads. A status such as
// 400 is a normal result; an error means the transfer itself failed.
base::Result<HttpResponse> HttpClient::Do(const HttpRequest& request) const {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(),
                                                           curl_easy_cleanup);
  if (!curl) return base::Error::New("curl_easy_init failed");
  CURL* c = curl.get();
  const std::string url = base_url_ + request.target;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Without this libcurl would turn "/a/../b" into "/b" before sending.
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
  // Keeps libcurl from using signals for time-outs, which is needed in programs with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  // HEAD needs NOBODY: with only the method name changed, libcurl would wait for a body that never
  // comes.
  if (request.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (!request.body.empty()) {
    // libcurl keeps only the pointer, so request must stay alive until the transfer ends. The
    // explicit size lets a body contain zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
  }
  if (!options_.ca_file.empty()) {
    curl_easy_setopt(c, CURLOPT_CAINFO, options_.ca_file.c_str());
  }
  if (!options_.cert_file.empty()) {
    curl_easy_setopt(c, CURLOPT_SSLCERT, options_.cert_file.c_str());
    curl_easy_setopt(c, CURLOPT_SSLKEY, options_.key_file.c_str());
  }

  curl_slist* list = nullptr;
  // curl adds these by itself; tests state every header they mean to send.
  list = curl_slist_append(list, "Accept:");
  // A name with nothing after the colon removes libcurl's own header. It adds a Content-Type only
  // when there is a body, and one given in request.headers is still sent.
  if (!request.body.empty()) {
    list = curl_slist_append(list, "Content-Type:");
  }
  for (const auto& [name, value] : request.headers) {
    // "Name;" is curl's way of sending a header with an empty value.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    // curl_slist_append copies the text, so line may go away after each turn.
    list = curl_slist_append(list, line.c_str());
  }
  // Takes ownership once the list is complete, and keeps it alive through the transfer because
  // libcurl does not copy it.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      list, curl_slist_free_all);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  HttpResponse response;
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &response.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &response.headers);

  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    return base::Error::New(std::string("curl: ") + curl_easy_strerror(rc));
  }
  // libcurl writes a long through this pointer, so an int would be too small on some platforms.
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  response.status = static_cast<int>(status);
  return response;
}

}  // namespace quorvane::testing
