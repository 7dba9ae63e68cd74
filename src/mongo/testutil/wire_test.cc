// The fake server's reading of wire messages: well-formed requests and the
// bounds.

#include "src/mongo/testutil/wire.h"

#include <bson/bson.h>
#include <gtest/gtest.h>

#include <string>

namespace quorvane::mongo::testutil {
namespace {

void PutInt32(std::string* out, int32_t v) {
  const auto u = static_cast<uint32_t>(v);
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>(u >> (8 * i)));
}

std::string Bson(bson_t* doc) {
  std::string out(reinterpret_cast<const char*>(bson_get_data(doc)), doc->len);
  bson_destroy(doc);
  return out;
}

// Puts the 16-byte header before `body`: total length, request id 7 (which the first test expects
// back), response-to 0 and the op code.
std::string Message(int32_t op, const std::string& body) {
  std::string out;
  PutInt32(&out, static_cast<int32_t>(16 + body.size()));
  PutInt32(&out, 7);
  PutInt32(&out, 0);
  PutInt32(&out, op);
  return out + body;
}

// Builds an OP_MSG with zero flags, a kind 0 section holding the command and a kind 1 section with
// `docs` documents. Each carries its index as "n", so a test can tell them apart.
std::string InsertMsg(int docs) {
  bson_t* cmd = bson_new();
  BSON_APPEND_UTF8(cmd, "insert", "c");
  BSON_APPEND_UTF8(cmd, "$db", "d");
  std::string seq = "documents";
  seq.push_back('\0');
  for (int i = 0; i < docs; ++i) {
    bson_t* d = bson_new();
    BSON_APPEND_INT32(d, "n", i);
    seq += Bson(d);
  }
  std::string body(4, '\0');
  body.push_back('\0');
  body += Bson(cmd);
  body.push_back('\1');
  // The size includes its own four bytes. For one document, the identifier with its zero takes 10
  // bytes and {n: 0} takes 12, so it is 26.
  PutInt32(&body, static_cast<int32_t>(4 + seq.size()));
  return Message(kOpMsg, body + seq);
}

TEST(WireTest, ReadsCommandsAndSequences) {
  base::Result<Request> r = ParseRequest(InsertMsg(2));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->request_id, 7);
  EXPECT_EQ(r->command, "insert");
  EXPECT_EQ(r->database, "d");
  ASSERT_EQ(r->documents.size(), 2u);
  EXPECT_EQ(DocumentJson(r->documents[1]), R"({ "n" : { "$numberInt" : "1" } })");

  bson_t* hello = bson_new();
  BSON_APPEND_INT32(hello, "isMaster", 1);
  // The OP_QUERY body in order: flags, namespace, eight bytes for skip and return, then the query.
  // It has no "$db", so the expected "admin" can come only from the namespace.
  std::string query(4, '\0');
  query += std::string("admin.$cmd") + '\0';
  query += std::string(8, '\0') + Bson(hello);
  r = ParseRequest(Message(kOpQuery, query));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->command, "isMaster");
  EXPECT_EQ(r->database, "admin");
}

TEST(WireTest, RefusesWhatDoesNotFitOrNestsTooDeep) {
  const std::string good = InsertMsg(1);
  std::string huge;
  PutInt32(&huge, static_cast<int32_t>(kMaxMessage + 1));
  EXPECT_FALSE(MessageLength(huge).ok());
  // 0x0f is 15, one below the header's size. The explicit length keeps the zero bytes that would
  // otherwise end the literal.
  EXPECT_FALSE(MessageLength(std::string("\x0f\0\0\0", 4)).ok());
  EXPECT_FALSE(ParseRequest(good.substr(0, good.size() - 1)).ok());
  std::string bad_kind = good;
  // Offset 20 is the first section's kind byte, after the 16-byte header and four flag bytes.
  bad_kind[20] = '\x05';
  EXPECT_FALSE(ParseRequest(bad_kind).ok());
  EXPECT_FALSE(ParseRequest(Message(99, std::string(8, '\0'))).ok());

  // Tests both sides of the bound: with the outermost document at depth 0, `depth` wrappings put
  // the innermost at exactly `depth`.
  for (int depth : {kMaxDepth, kMaxDepth + 1}) {
    bson_t* inner = bson_new();
    BSON_APPEND_INT32(inner, "x", 1);
    for (int i = 0; i < depth; ++i) {
      bson_t* outer = bson_new();
      // Appending copies `inner` into `outer`, so the old one can be destroyed.
      BSON_APPEND_DOCUMENT(outer, "d", inner);
      bson_destroy(inner);
      inner = outer;
    }
    BSON_APPEND_UTF8(inner, "$db", "d");
    std::string body(4, '\0');
    body.push_back('\0');
    body += Bson(inner);
    EXPECT_EQ(ParseRequest(Message(kOpMsg, body)).ok(), depth == kMaxDepth)
        << depth;
  }
}

}  // namespace
}  // namespace quorvane::mongo::testutil
