#pragma once

// The request and response of our HTTP layer, as handlers see them: plain
// values with no server library behind them, so that only the listener
// (listener.cc) sees Beast.
//
// A `Response` is buffered and written by the listener after the handler
// returns. It keeps the rules handlers rely on: the first status written
// wins (later ones are ignored), and writing a body before any status
// writes 200 first.
//
// Thread-safety: a Request and its Response belong to the one handler call
// that serves them.

#include <any>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "src/base/context.h"
#include "src/base/io.h"
#include "src/base/url.h"

namespace quorvane::http {

// Header fields in order; names compare without regard to ASCII case.
class Headers {
 public:
  using Entry = std::pair<std::string, std::string>;

  // The first value of `name`, or "".
  std::string_view Get(std::string_view name) const;
  // Every value of `name`, in order (an empty value counts).
  std::vector<std::string_view> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Add(std::string name, std::string value);
  // Replaces every value of `name` by one.
  void Set(std::string name, std::string value);
  void Del(std::string_view name);

  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

// A request body that the handler reads while the connection delivers it
// (listeners with `stream_body`). Read blocks the handler's thread until
// data, the end or an error arrives; reading past the listener's body limit
// fails, and so does every read after Interrupt.
class BodyStream : public base::Reader {
 public:
  // Makes a read in progress, and every later one, fail at once. Safe from
  // any thread at any time, also after the request has ended (then it does
  // nothing): the connection's own executor carries it out.
  virtual void Interrupt() = 0;
};

struct Request {
  std::string method;
  std::string target;     // the request target as sent
  std::string path;       // the target's path, percent-decoded
  std::string raw_query;  // after "?", still encoded
  std::string host;       // the Host header (or an absolute target's host)
  Headers headers;
  std::string body;
  // The body was longer than the listener accepts; `body` is empty and the
  // connection closes after the reply.
  bool body_too_large = false;
  // With `stream_body`: the body still to be read (null when the request
  // has none); `body` stays empty. What the handler leaves unread closes
  // the connection after the reply.
  std::shared_ptr<BodyStream> body_stream;
  std::string remote_addr;  // "ip:port", "[ip6]:port"
  bool tls = false;
  // A client certificate was offered over TLS and verified.
  bool peer_verified = false;
  // Cancelled when the listener gives up on its requests at shutdown.
  base::Context ctx;

  // The value of the route's wildcard `{name}`, or "".
  std::string_view PathValue(std::string_view name) const;
  void SetPathValue(std::string name, std::string value);

  // The query parameters (malformed pairs skipped).
  base::URLValues Query() const { return base::ParseQuery(raw_query); }
  // The first value of the query parameter, or "".
  std::string QueryValue(std::string_view key) const;

  // Values that the handlers of one chain hand to each other, one per type,
  // as a context carries values under keys of their own.
  template <typename T>
  T* Find() {
    auto it = values_.find(std::type_index(typeid(T)));
    return it == values_.end() ? nullptr : std::any_cast<T>(&it->second);
  }
  template <typename T>
  T& Attach(T value) {
    std::any& slot = values_[std::type_index(typeid(T))];
    slot = std::move(value);
    return *std::any_cast<T>(&slot);
  }
  template <typename T>
  void Detach() {
    values_.erase(std::type_index(typeid(T)));
  }

 private:
  std::vector<std::pair<std::string, std::string>> path_values_;
  std::unordered_map<std::type_index, std::any> values_;
};

class Response {
 public:
  Headers& headers() { return headers_; }
  const Headers& headers() const { return headers_; }

  // The first call sets the status; later calls are ignored.
  void WriteHeader(int status) {
    if (status_ == 0) status_ = status;
  }
  // Appends to the body, writing status 200 first when none was written.
  void Write(std::string_view data) {
    WriteHeader(200);
    body_.append(data);
  }

  // 0 until a status or a body was written.
  int status() const { return status_; }
  const std::string& body() const { return body_; }

  // Ends the connection after this response.
  void CloseConnection() { close_ = true; }
  bool close() const { return close_; }

 private:
  Headers headers_;
  int status_ = 0;
  std::string body_;
  bool close_ = false;
};

using Handler = std::function<void(Request&, Response&)>;

// A plain-text error reply: Content-Type "text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff", the status and the message followed by
// one line feed.
void WriteError(Response& w, std::string_view message, int status);

// The standard text of a status code ("Not Found"), or "".
std::string_view StatusText(int status);

}  // namespace quorvane::http
