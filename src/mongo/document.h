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
// A finished document (a server's reply) is read member by member with
// Members.
//
// Thread-safety: used by one thread at a time.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

  // The document of BSON bytes; nullopt unless they hold exactly one
  // well-formed document.
  static std::optional<Document> FromBytes(std::string_view bytes);
  // The members of a finished document, in order, one level deep.
  struct Member;
  std::vector<Member> Members() const;

  struct Impl;
  // The finished document (libbson's bson_t), for the client.
  const Impl& impl() const { return *impl_; }
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// A member as a reader tells them apart: the numbers by their width, a
// nested document (not an array) with its own members, null, and
// everything else as kOther.
struct Document::Member {
  enum class Type { kOther, kNull, kInt32, kInt64, kDouble, kDocument };
  std::string key;
  Type type = Type::kOther;
  int64_t integer = 0;                  // kInt32, kInt64
  double real = 0;                      // kDouble
  std::unique_ptr<Document> document{};  // kDocument
};

}  // namespace quorvane::mongo
