/*
 * Turns a failed HTTP answer from AWS into a base::Error that carries an ApiError. ResponseError
 * calls DecodeError, which takes the code and message from an XML or JSON body and falls back to a
 * header for the code. Both strings are then shortened, and ResponseError builds the error text
 * from them before it moves the struct into the error as its detail.
 */
#include "src/aws/error.h"

#include <optional>
#include <utility>

#include "src/base/json/parse.h"
#include "src/base/xml/xml.h"

namespace quorvane::aws {
namespace {

std::string Cut(std::string s) {
  if (s.size() > kMaxMessage) s.resize(kMaxMessage);
  return s;
}

// "com.amazonaws.logs#ThrottlingException:http://..." -> the bare name.
std::string BareCode(std::string_view code) {
  // With no '#' the text is kept from its start, so "Throttled:x" becomes "Throttled".
  const size_t hash = code.rfind('#');
  if (hash != std::string_view::npos) code = code.substr(hash + 1);
  const size_t colon = code.find(':');
  if (colon != std::string_view::npos) code = code.substr(0, colon);
  return std::string(code);
}

std::string XmlText(std::string_view body, std::string_view xpath) {
  base::Result<std::optional<std::string>> text =
      base::xml::FirstNodeText(body, xpath);
  if (!text.ok() || !text.value().has_value()) return "";
  return *text.value();
}

}  // namespace

ApiError DecodeError(const transport::HttpResponse& resp) {
  ApiError e{.status = resp.status};
  std::string_view body = resp.body;
  // An emptied body makes the search below return npos, so neither parser runs, but the header can
  // still give a code.
  if (body.size() > kMaxErrorBody) body = {};
  // The first non-blank byte picks the parser; the Content-Type header is not consulted.
  size_t start = body.find_first_not_of(" \t\r\n");
  if (start != std::string_view::npos && body[start] == '<') {
    e.code = XmlText(body, "//Error/Code");
    e.message = XmlText(body, "//Error/Message");
  } else if (start != std::string_view::npos && body[start] == '{') {
    base::Result<base::json::Value> doc =
        base::json::Parse(body, {.max_depth = 32});
    if (doc.ok() && doc.value().is_object()) {
      for (std::string_view key : {"__type", "code", "Code"}) {
        const base::json::Value* v = doc.value().Find(key);
        // A key whose value is not a string is passed over and the next spelling is tried.
        if (v != nullptr && v->is_string()) {
          e.code = v->string_value();
          break;
        }
      }
      for (std::string_view key : {"message", "Message"}) {
        const base::json::Value* v = doc.value().Find(key);
        if (v != nullptr && v->is_string()) {
          e.message = v->string_value();
          break;
        }
      }
    }
  }
  if (e.code.empty()) e.code = std::string(resp.Header("x-amzn-ErrorType"));
  e.code = Cut(BareCode(e.code));
  e.message = Cut(std::move(e.message));
  return e;
}

base::Error ResponseError(std::string_view operation,
                          const transport::HttpResponse& resp) {
  ApiError e = DecodeError(resp);
  std::string text = std::string(operation) + ": HTTP " +
                     std::to_string(resp.status);
  // With both parts present the text reads like "PutObject: HTTP 404 NoSuchBucket: No such
  // bucket".
  if (!e.code.empty()) text += " " + e.code;
  if (!e.message.empty()) text += ": " + e.message;
  return base::Error::WithDetail(std::move(text), std::move(e));
}

}  // namespace quorvane::aws
