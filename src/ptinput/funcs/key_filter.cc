/*
 * Builds key filters from list elements and tests keys against them. FilterFromLiteral and
 * FilterFromList both collect all the element texts first and then pass them to Fill, so an
 * element of the wrong kind returns an error with the filter unchanged. Fill sends the texts
 * either into the exact set or through CompileWildcard into the pattern list. KeyPasses reads the
 * exact set of one filter and the patterns of another.
 */
#include "src/ptinput/funcs/key_filter.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <utility>

#include "src/base/utf8.h"
#include "src/ptinput/funcs/keyref.h"
#include "src/ptinput/funcs/node_kind.h"

namespace quorvane::ptinput::funcs {

namespace {

using pelidra::ast::NodePtr;
using pelidra::ast::NodeType;
using pelidra::errchain::PlErrorPtr;

// `provided` is set before the loop, so an empty list still counts as given. When a pattern is
// refused, the ones compiled before it stay in the filter, which is complete only when no error
// comes back.
base::Error Fill(std::vector<std::string> texts, bool patterns,
                 KeyFilter* filter) {
  filter->provided = true;
  for (std::string& t : texts) {
    if (!patterns) {
      filter->keys.insert(std::move(t));
      continue;
    }
    base::Result<std::shared_ptr<const re2::RE2>> re = CompileWildcard(t);
    if (!re.ok()) return re.error();
    filter->patterns.push_back(std::move(*re));
  }
  return base::Error();
}

}  // namespace

// Walks the pattern rune by rune: "a.?" becomes ^a\.[^\n]$, with the dot quoted by QuoteMeta and
// the question mark turned into a class.
std::string WildcardToRegexp(std::string_view pattern) {
  std::string out = "^";
  std::string ch;
  while (!pattern.empty()) {
    const base::DecodedRune d = base::DecodeRune(pattern);
    pattern.remove_prefix(d.width);
    if (d.rune == '*') {
      out += "[^\\n]*";
    } else if (d.rune == '?') {
      out += "[^\\n]";
    } else {
      ch.clear();
      base::AppendRune(&ch, d.rune);
      out += re2::RE2::QuoteMeta(ch);
    }
  }
  out += "$";
  return out;
}

base::Result<std::shared_ptr<const re2::RE2>> CompileWildcard(
    std::string_view pattern) {
  re2::RE2::Options opts;
  // A refusal travels back as the returned error, so RE2's own logging is turned off.
  opts.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(WildcardToRegexp(pattern), opts);
  if (!re->ok()) return base::Error::New(re->error());
  return std::shared_ptr<const re2::RE2>(std::move(re));
}

PlErrorPtr FilterFromLiteral(const pelidra::engine::runtime::Task& task,
                             std::string_view name, const NodePtr& list,
                             bool patterns, KeyFilter* filter) {
  std::vector<std::string> texts;
  for (const NodePtr& e : list->ListLiteral().list) {
    if (KindOf(e) != NodeType::kStringLiteral) {
      return ArgError(task, list,
                      fmt::format("param {} element expect StringLiteral, "
                                  "got {}",
                                  name, KindName(e)));
    }
    texts.push_back(e->StringLiteral().val);
  }
  if (base::Error err = Fill(std::move(texts), patterns, filter); !err.ok()) {
    return ArgError(task, list, err.message());
  }
  return nullptr;
}

PlErrorPtr FilterFromList(const pelidra::engine::runtime::Task& task,
                          std::string_view name, const pelidra::ast::List& list,
                          const NodePtr& at, bool patterns, KeyFilter* filter) {
  std::vector<std::string> texts;
  texts.reserve(list.size());
  for (const pelidra::ast::Value& v : list) {
    const std::string* s = std::get_if<std::string>(&v);
    if (s == nullptr) {
      return ArgError(task, at,
                      fmt::format("param {} element expect string", name));
    }
    texts.push_back(*s);
  }
  if (base::Error err = Fill(std::move(texts), patterns, filter); !err.ok()) {
    return ArgError(task, at, err.message());
  }
  return nullptr;
}

bool KeyPasses(std::string_view key, const KeyFilter& exact,
               const KeyFilter& patterns) {
  // The set's transparent comparator lets a string_view be looked up without building a string; a
  // hit here skips the regular expressions.
  if (exact.keys.find(key) != exact.keys.end()) return true;
  const re2::StringPiece text(key.data(), key.size());
  for (const auto& re : patterns.patterns) {
    if (re2::RE2::FullMatch(text, *re)) return true;
  }
  return false;
}

}  // namespace quorvane::ptinput::funcs
