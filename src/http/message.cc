/*
 * Implements the header list, a request's path and query lookups, and the plain-text error reply.
 * Header fields sit in one vector scanned from the front, so repeated names keep their order and a
 * lookup takes linear time. The router stores path values in the request before the handler reads
 * them back, while the raw query is parsed anew on each QueryValue call.
 */
#include "src/http/message.h"

#include "src/base/json/value.h"

namespace quorvane::http {

using base::json::EqualFoldASCII;

std::string_view Headers::Get(std::string_view name) const {
  for (const Entry& e : entries_) {
    // The view points into the stored entry, so a later Add, Set or Del on these headers can leave
    // it dangling.
    if (EqualFoldASCII(e.first, name)) return e.second;
  }
  return {};
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const Entry& e : entries_) {
    if (EqualFoldASCII(e.first, name)) out.push_back(e.second);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  for (const Entry& e : entries_) {
    if (EqualFoldASCII(e.first, name)) return true;
  }
  return false;
}

void Headers::Add(std::string name, std::string value) {
  entries_.emplace_back(std::move(name), std::move(value));
}

void Headers::Set(std::string name, std::string value) {
  // Del must run before name is moved from. The new entry goes to the end: setting a in the order
  // a, b, a leaves b, a.
  Del(name);
  Add(std::move(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(entries_,
                [&](const Entry& e) { return EqualFoldASCII(e.first, name); });
}

std::string_view Request::PathValue(std::string_view name) const {
  for (const auto& [k, v] : path_values_) {
    if (k == name) return v;
  }
  return {};
}

void Request::SetPathValue(std::string name, std::string value) {
  // A repeated name is overwritten in place, so the list holds one entry per name.
  for (auto& [k, v] : path_values_) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  path_values_.emplace_back(std::move(name), std::move(value));
}

std::string Request::QueryValue(std::string_view key) const {
  base::URLValues q = Query();
  auto it = q.find(std::string(key));
  if (it == q.end() || it->second.empty()) return "";
  return it->second.front();
}

void WriteError(Response& w, std::string_view message, int status) {
  // A length set earlier would describe another body than the message written below.
  w.headers().Del("Content-Length");
  w.headers().Set("Content-Type", "text/plain; charset=utf-8");
  w.headers().Set("X-Content-Type-Options", "nosniff");
  // Must come before Write, which would otherwise fix the status at 200. A status written earlier
  // stays, and the message is then appended to the body already there.
  w.WriteHeader(status);
  std::string body(message);
  body.push_back('\n');
  w.Write(body);
}

std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 413:
      return "Request Entity Too Large";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    default:
      return "";
  }
}

}  // namespace quorvane::http
