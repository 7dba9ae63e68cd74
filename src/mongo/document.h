#pragma once

// A BSON document built member by member, so that callers need not see
// libbson: containers are opened and closed as with a JSON writer, a member
// of a document is named by Key before its value, array elements are
// numbered by themselves.
//
//   Document d;
//   d.Key("tags");
//   d.BeginDocument();
//   d.Key("host");
//   d.String("a");
//   d.EndDocument();
//
// Thread-safety: used by one thread at a time.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace quorvane::mongo {

class Document {
 public:
  Document();
  ~Document();
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;

  // REQUIRES: calls nest properly; inside a document every value follows a
  // Key, inside an array none does.
  void Key(std::string_view key);
  void BeginDocument();
  void EndDocument();
  void BeginArray();
  void EndArray();
  void String(std::string_view v);
  void Int32(int32_t v);
  void Int64(int64_t v);
  void Double(double v);
  void Bool(bool v);
  void Binary(std::string_view data);  // generic binary subtype
  void Null();

  // The document as canonical extended JSON, for tests and logs.
  std::string Json() const;

  struct Impl;
  // The finished document (libbson's bson_t), for the client.
  const Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvane::mongo
