#include "src/base/xml/xml.h"

#include <fmt/format.h>

#include <pugixml.hpp>
#include <string>

namespace quorvane::base::xml {

namespace {

// Text nodes kept as they stand (white space too), line ends normalised,
// entities and character references replaced, comments and processing
// instructions kept as nodes; no document type.
constexpr unsigned kParseOptions = pugi::parse_cdata | pugi::parse_escapes |
                                   pugi::parse_eol | pugi::parse_ws_pcdata |
                                   pugi::parse_comments | pugi::parse_pi;

bool IsText(const pugi::xml_node& n) {
  return n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata;
}

// Nesting depth of the deepest element, walked without recursion.
int Depth(const pugi::xml_document& doc) {
  pugi::xml_node n = doc.first_child();
  int depth = 1;
  int deepest = 0;
  while (n) {
    if (n.type() == pugi::node_element && depth > deepest) deepest = depth;
    if (n.first_child()) {
      n = n.first_child();
      ++depth;
      continue;
    }
    while (n && !n.next_sibling()) {
      n = n.parent();
      --depth;
      if (n == doc) return deepest;
    }
    if (n) n = n.next_sibling();
  }
  return deepest;
}

// The text of every text and character-data node below `root`, in
// document order, walked without recursion.
std::string InnerText(const pugi::xml_node& root) {
  std::string out;
  if (IsText(root)) return root.value();
  pugi::xml_node n = root.first_child();
  while (n) {
    if (IsText(n)) {
      out += n.value();
    } else if (n.type() == pugi::node_element && n.first_child()) {
      n = n.first_child();
      continue;
    }
    while (n && !n.next_sibling()) {
      n = n.parent();
      if (n == root) return out;
    }
    if (n) n = n.next_sibling();
  }
  return out;
}

Result<std::optional<std::string>> Select(std::string_view document,
                                          const std::string& xpath) {
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed = doc.load_buffer(
      document.data(), document.size(), kParseOptions, pugi::encoding_utf8);
  if (!parsed) {
    return Error::New(fmt::format("xml: {} at offset {}", parsed.description(),
                                  parsed.offset));
  }
  if (Depth(doc) > kMaxDepth) {
    return Error::New(
        fmt::format("xml: nesting deeper than {} levels", kMaxDepth));
  }
  pugi::xpath_query query(xpath.c_str());
  if (!query) {
    return Error::New(fmt::format("xpath: {} at offset {}",
                                  query.result().description(),
                                  query.result().offset));
  }
  if (query.return_type() != pugi::xpath_type_node_set) {
    return Error::New("xpath: expression does not select nodes");
  }
  const pugi::xpath_node first = doc.select_node(query);
  if (!first) return std::optional<std::string>();
  if (first.attribute()) {
    return std::optional<std::string>(first.attribute().value());
  }
  const pugi::xml_node node = first.node();
  if (node.type() == pugi::node_comment || node.type() == pugi::node_pi ||
      node.type() == pugi::node_declaration ||
      node.type() == pugi::node_doctype) {
    return std::optional<std::string>(std::string());
  }
  return std::optional<std::string>(InnerText(node));
}

}  // namespace

Result<std::optional<std::string>> FirstNodeText(std::string_view document,
                                                 std::string_view xpath) {
  if (xpath.find('\0') != std::string_view::npos) {
    return Error::New("xpath: NUL byte in expression");
  }
  try {
    return Select(document, std::string(xpath));
  } catch (const pugi::xpath_exception& e) {
    // The library reports a malformed expression only by throwing.
    return Error::New(fmt::format("xpath: {}", e.what()));
  }
}

}  // namespace quorvane::base::xml
