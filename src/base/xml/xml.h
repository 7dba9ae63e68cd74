#pragma once

// Selecting text from an XML document with an XPath 1.0 expression.
//
// Documents are read as UTF-8 with the five predefined entities and
// character references; a document type declaration is passed over, never
// read, so no entity is defined or expanded by the document and nothing is
// fetched from the network or the file system. White space between
// elements is kept as text, as the document has it. Nesting deeper than
// kMaxDepth elements is refused.
//
// Thread-safety: pure functions.

#include <optional>
#include <string>
#include <string_view>

#include "src/base/result.h"

namespace quorvane::base::xml {

inline constexpr int kMaxDepth = 1000;

// The inner text of the first node, in document order, that `xpath`
// selects in `document`: for an element (or the document) the text and
// character data of all its descendants, concatenated; for a text node or
// an attribute its value; empty for a comment or a processing instruction.
// No node selected: nullopt. Errors: a document that cannot be read (its
// reason and byte offset), an expression that cannot be compiled or does
// not select nodes (the XPath engine's reason).
Result<std::optional<std::string>> FirstNodeText(std::string_view document,
                                                 std::string_view xpath);

}  // namespace quorvane::base::xml
