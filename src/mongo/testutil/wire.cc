/*
 * Turns the bytes of a request into a Request and frames the reply to it. MessageLength bounds the
 * announced length; a reader uses it to know when a message is whole, and ParseRequest to check
 * that it was given exactly one. Documents go through DocumentAt, which checks size, nesting and
 * UTF-8 before ReadCommand or the JSON conversion looks inside. The one piece of shared state is
 * the atomic counter behind the reply ids.
 */
#include "src/mongo/testutil/wire.h"

#include <bson/bson.h>

#include <atomic>
#include <cstring>

namespace quorvane::mongo::testutil {
namespace {

// Reads a little-endian integer from its highest byte down: 10 01 00 00 in hex gives 272. The cast
// to uint8_t keeps bytes above 0x7f from being sign-extended. The caller makes sure that four
// bytes exist at `at`.
int32_t Int32At(std::string_view s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) {
    v = (v << 8) | static_cast<uint8_t>(s[at + static_cast<size_t>(i)]);
  }
  return static_cast<int32_t>(v);
}

void PutInt32(std::string* out, int32_t v) {
  const auto u = static_cast<uint32_t>(v);
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>(u >> (8 * i)));
}

base::Error Bad(const char* what) {
  return base::Error::New(std::string("mongo wire: ") + what);
}

// Walks the elements of `doc` (and of the documents and arrays it holds) no
// deeper than kMaxDepth, so that libbson's own recursive readers never go
// deep; false when an element does not fit.
bool Walk(const bson_t* doc, int depth) {
  // The outermost document is depth 0, so 100 further levels pass and the 101st is refused.
  if (depth > kMaxDepth) return false;
  bson_iter_t it;
  if (!bson_iter_init(&it, doc)) return false;
  while (bson_iter_next(&it)) {
    if (BSON_ITER_HOLDS_DOCUMENT(&it) || BSON_ITER_HOLDS_ARRAY(&it)) {
      uint32_t len = 0;
      const uint8_t* data = nullptr;
      if (BSON_ITER_HOLDS_DOCUMENT(&it)) {
        bson_iter_document(&it, &len, &data);
      } else {
        bson_iter_array(&it, &len, &data);
      }
      bson_t child;
      // The child is a view of the parent's bytes, not a copy, so nothing needs to be freed on
      // either path.
      if (!bson_init_static(&child, data, len) || !Walk(&child, depth + 1)) {
        return false;
      }
    }
  }
  // bson_iter_next returns false both at the end and at a corrupt element; only the latter sets
  // err_off.
  return it.err_off == 0;
}

// The document at the start of `s`: its length (0 when there is none).
size_t DocumentAt(std::string_view s, bson_t* doc) {
  // Five bytes are the smallest BSON document: its four-byte length and the closing zero.
  if (s.size() < 5) return 0;
  const int32_t len = Int32At(s, 0);
  if (len < 5 || static_cast<size_t>(len) > s.size()) return 0;
  // `doc` points into `s` without copying, so it is usable only while those bytes live. Walk comes
  // before bson_validate because the latter recurses by itself and relies on the depth being
  // bounded.
  if (!bson_init_static(doc, reinterpret_cast<const uint8_t*>(s.data()),
                        static_cast<size_t>(len)) ||
      !Walk(doc, 0)) {
    return 0;
  }
  size_t offset = 0;
  if (!bson_validate(doc, BSON_VALIDATE_UTF8, &offset)) return 0;
  return static_cast<size_t>(len);
}

// The command's name, database and "documents" array of a command document.
void ReadCommand(const bson_t* doc, Request* req) {
  bson_iter_t it;
  if (bson_iter_init(&it, doc) && bson_iter_next(&it)) {
    req->command = bson_iter_key(&it);
  }
  // The search starts again from the first member, so "$db" may stand anywhere. Without it, the
  // database is left as it was.
  if (bson_iter_init_find(&it, doc, "$db") && BSON_ITER_HOLDS_UTF8(&it)) {
    req->database = bson_iter_utf8(&it, nullptr);
  }
  bson_iter_t docs;
  if (bson_iter_init_find(&it, doc, "documents") &&
      BSON_ITER_HOLDS_ARRAY(&it) && bson_iter_recurse(&it, &docs)) {
    while (bson_iter_next(&docs)) {
      if (!BSON_ITER_HOLDS_DOCUMENT(&docs)) continue;
      uint32_t len = 0;
      const uint8_t* data = nullptr;
      bson_iter_document(&docs, &len, &data);
      // Appends rather than replaces, so documents from a sequence that came before the command
      // document are kept.
      req->documents.emplace_back(reinterpret_cast<const char*>(data), len);
    }
  }
  req->body = DocumentJson(std::string_view(
      reinterpret_cast<const char*>(bson_get_data(doc)), doc->len));
}

}  // namespace

base::Result<size_t> MessageLength(std::string_view prefix) {
  if (prefix.size() < 4) return Bad("short length");
  const int32_t len = Int32At(prefix, 0);
  // Sixteen bytes are the header itself: four integers, the length included.
  if (len < 16 || static_cast<size_t>(len) > kMaxMessage) {
    return Bad("message length out of range");
  }
  return static_cast<size_t>(len);
}

base::Result<Request> ParseRequest(std::string_view message) {
  QV_ASSIGN_OR_RETURN(size_t len, MessageLength(message));
  if (len != message.size()) return Bad("length disagrees");
  Request req;
  // The request id is at offset 4 and the op code at 12; the response-to field between them is not
  // read.
  req.request_id = Int32At(message, 4);
  req.op_code = Int32At(message, 12);
  std::string_view rest = message.substr(16);
  bson_t doc;
  if (req.op_code == kOpQuery) {
    // flags, full collection name, skip, return, query
    if (rest.size() < 4) return Bad("short query");
    rest.remove_prefix(4);
    const size_t nul = rest.find('\0');
    if (nul == std::string_view::npos) return Bad("namespace unterminated");
    const std::string_view ns = rest.substr(0, nul);
    // "admin.$cmd" gives "admin". Without a dot, find returns npos and the whole namespace is
    // taken.
    req.database = std::string(ns.substr(0, ns.find('.')));
    rest.remove_prefix(nul + 1);
    if (rest.size() < 8) return Bad("short query");
    rest.remove_prefix(8);
    const size_t n = DocumentAt(rest, &doc);
    if (n == 0) return Bad("bad query document");
    // ReadCommand would overwrite the database with a "$db" member, so the namespace's is put back
    // afterwards.
    const std::string db = req.database;
    ReadCommand(&doc, &req);
    req.database = db;
    return req;
  }
  if (req.op_code != kOpMsg) return Bad("unknown op code");
  if (rest.size() < 4) return Bad("short message");
  const uint32_t flags = static_cast<uint32_t>(Int32At(rest, 0));
  rest.remove_prefix(4);
  if ((flags & 1u) != 0) {  // a checksum ends the message
    if (rest.size() < 4) return Bad("short checksum");
    rest.remove_suffix(4);
  }
  bool have_body = false;
  // Sections may come in any order, with any number of sequences but exactly one command document.
  while (!rest.empty()) {
    const char kind = rest[0];
    rest.remove_prefix(1);
    if (kind == 0) {
      if (have_body) return Bad("two command documents");
      const size_t n = DocumentAt(rest, &doc);
      if (n == 0) return Bad("bad command document");
      ReadCommand(&doc, &req);
      have_body = true;
      rest.remove_prefix(n);
    } else if (kind == 1) {
      if (rest.size() < 4) return Bad("short sequence");
      const int32_t size = Int32At(rest, 0);
      // The size counts its own four bytes: a size of 50 leaves 46 for the identifier and
      // documents. The minimum of 5 leaves room for the zero that ends an empty identifier.
      if (size < 5 || static_cast<size_t>(size) > rest.size()) {
        return Bad("sequence size out of range");
      }
      std::string_view seq = rest.substr(4, static_cast<size_t>(size) - 4);
      rest.remove_prefix(static_cast<size_t>(size));
      const size_t nul = seq.find('\0');
      if (nul == std::string_view::npos) return Bad("identifier unterminated");
      // Sequences under another identifier are still checked document by document, but their
      // contents are dropped.
      const bool documents = seq.substr(0, nul) == "documents";
      seq.remove_prefix(nul + 1);
      while (!seq.empty()) {
        bson_t item;
        const size_t n = DocumentAt(seq, &item);
        if (n == 0) return Bad("bad sequence document");
        if (documents) req.documents.emplace_back(seq.substr(0, n));
        seq.remove_prefix(n);
      }
    } else {
      return Bad("unknown section kind");
    }
  }
  if (!have_body) return Bad("no command document");
  return req;
}

std::string DocumentJson(std::string_view bson) {
  bson_t doc;
  if (DocumentAt(bson, &doc) != bson.size()) return "";
  size_t len = 0;
  char* text = bson_as_canonical_extended_json(&doc, &len);
  std::string out = text != nullptr ? std::string(text, len) : "";
  bson_free(text);
  return out;
}

std::string Reply(int32_t request_id, int32_t op_code, std::string_view doc) {
  std::string body;
  int32_t reply_code = kOpMsg;
  if (op_code == kOpQuery) {
    reply_code = kOpReply;
    PutInt32(&body, 0);  // response flags
    body.append(8, '\0');  // cursor id
    PutInt32(&body, 0);  // starting from
    PutInt32(&body, 1);  // documents returned
  } else {
    PutInt32(&body, 0);  // flags
    body.push_back('\0');  // section kind 0
  }
  body += doc;
  std::string out;
  // The length includes the header: an OP_MSG reply with a 5-byte document has a body of 4 + 1 + 5
  // = 10 bytes and announces 26.
  PutInt32(&out, static_cast<int32_t>(16 + body.size()));
  // Shared by all callers in the process, hence atomic: servers on different threads may build
  // replies at once.
  static std::atomic<int32_t> next_id{1};
  PutInt32(&out, next_id++);
  PutInt32(&out, request_id);
  PutInt32(&out, reply_code);
  return out + body;
}

}  // namespace quorvane::mongo::testutil
