/*
 * Builds BSON documents piece by piece and reads them back as JSON or as a list of members. A
 * value goes to the innermost open document or array, under the key last given or, in an array,
 * under its position. Begin calls push a child onto a stack and End calls pop it, so they must be
 * paired and properly nested. All state sits in Impl behind a pointer, so moving a Document does
 * not move the libbson structures.
 */
#include "src/mongo/document.h"

#include <bson/bson.h>

#include <vector>

#include "src/mongo/document_impl.h"

namespace quorvane::mongo {

Document::Impl::Impl() { bson_init(&root); }

Document::Impl::~Impl() { bson_destroy(&root); }

// The old root is destroyed first, so `src` must not be this document's own root. The stack of
// open children is not touched, so none should be open here.
void Document::Impl::Assign(const bson_t* src) {
  bson_destroy(&root);
  bson_copy_to(src, &root);
}

bson_t* Document::Impl::Current() {
  return open.empty() ? &root : &open.back().child->doc;
}

// In an array the keys are "0", "1", "2" and so on, counted per array. Elsewhere the pending key
// is moved out, so each value needs its own Key call.
std::string Document::Impl::NextKey() {
  if (open.empty() || !open.back().array) return std::move(key);
  // `text` may point into this buffer; returning a std::string copies it in time. A 32-bit number
  // has at most ten digits, so 16 bytes suffice.
  char buf[16];
  const char* text = nullptr;
  bson_uint32_to_string(open.back().count++, &text, buf, sizeof buf);
  return text;
}

Document::Document() : impl_(std::make_unique<Impl>()) {}
Document::~Document() = default;
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;

void Document::Key(std::string_view key) { impl_->key = std::string(key); }

// Parent and key are fetched before the push, since afterwards Current would name the new child.
// The child lives on the heap because libbson links it to its parent while it is open, and its
// address must not change when the stack grows.
void Document::BeginDocument() {
  bson_t* parent = impl_->Current();
  const std::string key = impl_->NextKey();
  auto child = std::make_unique<Impl::Child>();
  bson_append_document_begin(parent, key.data(), static_cast<int>(key.size()),
                             &child->doc);
  impl_->open.push_back({std::move(child), false, 0});
}

void Document::BeginArray() {
  bson_t* parent = impl_->Current();
  const std::string key = impl_->NextKey();
  auto child = std::make_unique<Impl::Child>();
  bson_append_array_begin(parent, key.data(), static_cast<int>(key.size()),
                          &child->doc);
  impl_->open.push_back({std::move(child), true, 0});
}

// The child is popped first so that Current names its parent again, while the local pointer keeps
// it alive for the closing call. Something must be open, as back() on an empty stack is undefined.
void Document::EndDocument() {
  std::unique_ptr<Impl::Child> child = std::move(impl_->open.back().child);
  impl_->open.pop_back();
  bson_append_document_end(impl_->Current(), &child->doc);
}

void Document::EndArray() {
  std::unique_ptr<Impl::Child> child = std::move(impl_->open.back().child);
  impl_->open.pop_back();
  bson_append_array_end(impl_->Current(), &child->doc);
}

// Declares `doc` and `key` in the enclosing function, so it can be used once in each. The key
// stays a local because the call reads it through a pointer.
#define QV_APPEND_(call, ...)                                      \
  bson_t* doc = impl_->Current();                                  \
  const std::string key = impl_->NextKey();                        \
  call(doc, key.data(), static_cast<int>(key.size()), __VA_ARGS__)

void Document::String(std::string_view v) {
  // A null pointer would make libbson write a null instead.
  QV_APPEND_(bson_append_utf8, v.empty() ? "" : v.data(),
             static_cast<int>(v.size()));
}
void Document::Int32(int32_t v) { QV_APPEND_(bson_append_int32, v); }
void Document::Int64(int64_t v) { QV_APPEND_(bson_append_int64, v); }
void Document::Double(double v) { QV_APPEND_(bson_append_double, v); }
void Document::Bool(bool v) { QV_APPEND_(bson_append_bool, v); }
void Document::Binary(std::string_view data) {
  QV_APPEND_(bson_append_binary, BSON_SUBTYPE_BINARY,
             reinterpret_cast<const uint8_t*>(data.data()),
             static_cast<uint32_t>(data.size()));
}
// Written out because the macro needs at least one value argument and a null has none.
void Document::Null() {
  bson_t* doc = impl_->Current();
  const std::string key = impl_->NextKey();
  bson_append_null(doc, key.data(), static_cast<int>(key.size()));
}

#undef QV_APPEND_

// The text is allocated by libbson and must be freed with bson_free; a failed conversion gives an
// empty string.
std::string Document::Json() const {
  size_t len = 0;
  char* text = bson_as_canonical_extended_json(&impl_->root, &len);
  std::string out = text != nullptr ? std::string(text, len) : "";
  bson_free(text);
  return out;
}

// The static view only borrows `bytes`, checking little more than the length and the final null
// byte, so bson_validate then walks the elements. Assign copies the data, and the result does not
// depend on the caller's buffer.
std::optional<Document> Document::FromBytes(std::string_view bytes) {
  bson_t view;
  if (!bson_init_static(&view, reinterpret_cast<const uint8_t*>(bytes.data()),
                        bytes.size())) {
    return std::nullopt;
  }
  size_t offset = 0;
  if (!bson_validate(&view, BSON_VALIDATE_NONE, &offset)) return std::nullopt;
  Document doc;
  doc.impl_->Assign(&view);
  return doc;
}

// Lists the top level in document order. Nested documents are copied into Documents of their own
// and can be listed in turn.
std::vector<Document::Member> Document::Members() const {
  std::vector<Member> out;
  bson_iter_t it;
  if (!bson_iter_init(&it, &impl_->root)) return out;
  while (bson_iter_next(&it)) {
    Member m;
    m.key.assign(bson_iter_key(&it), bson_iter_key_len(&it));
    switch (bson_iter_type(&it)) {
      case BSON_TYPE_NULL:
        m.type = Member::Type::kNull;
        break;
      case BSON_TYPE_INT32:
        m.type = Member::Type::kInt32;
        m.integer = bson_iter_int32(&it);
        break;
      case BSON_TYPE_INT64:
        m.type = Member::Type::kInt64;
        m.integer = bson_iter_int64(&it);
        break;
      case BSON_TYPE_DOUBLE:
        m.type = Member::Type::kDouble;
        m.real = bson_iter_double(&it);
        break;
      case BSON_TYPE_DOCUMENT: {
        uint32_t len = 0;
        const uint8_t* data = nullptr;
        bson_iter_document(&it, &len, &data);
        bson_t child;
        if (data != nullptr && bson_init_static(&child, data, len)) {
          m.type = Member::Type::kDocument;
          m.document = std::make_unique<Document>();
          m.document->impl_->Assign(&child);
        }
        break;
      }
      // Other types, such as strings and arrays, are still listed by key but keep the member's
      // default type and values.
      default:
        break;
    }
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace quorvane::mongo
