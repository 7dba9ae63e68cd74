/*
 * Expands grok text into one regular expression by putting a group with the referenced pattern's
 * text in place of each reference. WalkPatternRefs finds the bodies and ParsePatternRef judges
 * them; DenormalizePattern makes anonymous groups non-capturing, then joins literal text and
 * stored expansions and merges the declared types. Stored patterns are already expanded, so a
 * lookup goes one level deep. For a table of definitions, TableExpansion works depth first, so
 * that a dependency is in the result map before its user is expanded, and cycles or missing names
 * become error texts.
 */
#include "src/grok/pattern.h"

#include <set>
#include <utility>

#include "src/base/hash.h"

namespace quorvane::grok {

namespace {

// Plain range tests keep this to ASCII and free of the locale; bytes of multi-byte characters are
// refused.
bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || c == '_';
}

bool IsAliasChar(char c) { return IsNameChar(c) || c == '-' || c == '.'; }

// Empty text is refused, and that is what makes "%{X::int}" and "%{X:a:}" no references.
bool AllAliasChars(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (!IsAliasChar(c)) return false;
  }
  return true;
}

// Regular expression capture names take word characters, not "-" or ".". Different aliases can
// meet here: "a-b" and "a.b" both become "a_b".
std::string SanitizeAlias(std::string_view alias) {
  std::string out(alias);
  for (char& c : out) {
    if (c == '-' || c == '.') c = '_';
  }
  return out;
}

// True when the "]" at `i` closes a POSIX class such as "[:alpha:]": the
// byte before it is ":" and the nearest "[" before that ":" is followed by
// ":" or "^". (The "^" form also holds for "[^:]", which then counts as
// still open; only parentheses after it are affected, and they stay
// capturing, which changes no capture name.)
bool IsPOSIXClassClose(std::string_view s, size_t i) {
  // The bound on `i` also keeps `colon - 1` below from wrapping. In "[[:alpha:]]" the "]" at 9
  // follows the ":" at 8, the nearest "[" is at 1 and ":" follows it, so the result is true; the
  // "]" at 10 follows "]" and gives false.
  if (i < 2 || s[i - 1] != ':') return false;
  const size_t colon = i - 1;
  const size_t open = s.rfind('[', colon - 1);
  if (open == std::string_view::npos || open + 1 >= s.size()) return false;
  return s[open + 1] == ':' || s[open + 1] == '^';
}

// Escapes are read in pairs, so an escaped backslash followed by a digit is not taken for a
// backreference. "\0" does not count either.
bool HasBackreference(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') continue;
    if (i + 1 < s.size() && s[i + 1] >= '1' && s[i + 1] <= '9') return true;
    ++i;  // The escaped character, whatever it is.
  }
  return false;
}

base::Error NotFoundInStorage(std::string_view name) {
  std::string msg = "no pattern foud for %{";
  msg.append(name).append("}");
  return base::Error::New(std::move(msg));
}

base::Error NotFoundInTable(std::string_view name) {
  std::string msg = "no pattern found for %{";
  msg.append(name).append("}");
  return base::Error::New(std::move(msg));
}

base::Error TooLarge() {
  return base::Error::New("pattern too large: expanded text exceeds " +
                          std::to_string(kMaxDenormalizedSize) + " bytes");
}

}  // namespace

// The returned reference shares ownership, so the pattern stays alive even if its map entry is
// replaced later.
GrokPatternRef PatternStorage::GetPattern(std::string_view name) const {
  for (const PatternMap* m : maps_) {
    if (m == nullptr) continue;
    if (auto it = m->find(name); it != m->end()) return it->second;
  }
  return nullptr;
}

void PatternStorage::SetPattern(std::string name, GrokPatternRef pattern) {
  // Without a last map to write to, the pattern is dropped silently. One that is stored stays
  // hidden while an earlier map holds the same name, since lookups go front to back.
  if (maps_.empty() || maps_.back() == nullptr) return;
  (*maps_.back())[std::move(name)] = std::move(pattern);
}

bool IsPatternName(std::string_view name) {
  if (name.empty()) return false;
  bool prev_name_char = false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (IsNameChar(c)) {
      prev_name_char = true;
      continue;
    }
    // A separator needs a name character on both sides. "A-B" passes; "A--B" fails at the first
    // "-" because another "-" follows, and "A-" fails because nothing does.
    if ((c == '-' || c == '.') && prev_name_char && i + 1 < name.size() &&
        IsNameChar(name[i + 1])) {
      prev_name_char = false;
      continue;
    }
    return false;
  }
  return true;
}

// Callers must look at both results: a malformed body returns no error and leaves `*is_ref` false,
// while an unknown type word returns an error with `*is_ref` already true. Both outputs are reset
// first, so one PatternRef can be reused between calls.
base::Error ParsePatternRef(std::string_view body, PatternRef* ref,
                            bool* is_ref) {
  *is_ref = false;
  *ref = PatternRef{};
  const size_t colon = body.find(':');
  if (colon == std::string_view::npos) {
    if (!IsPatternName(body)) return {};
    ref->raw = std::string(body);
    ref->syntax = std::string(body);
    *is_ref = true;
    return {};
  }
  const std::string_view name = body.substr(0, colon);
  const std::string_view rest = body.substr(colon + 1);
  if (!IsPatternName(name) || rest.empty()) return {};
  std::string_view alias = rest;
  std::string_view type_word;
  // "IP:src.addr:int" gives syntax "IP", alias "src_addr" and type "int". A third colon would end
  // up in the type word, where it is no alias character, so such a body is not a reference.
  if (const size_t second = rest.find(':'); second != std::string_view::npos) {
    alias = rest.substr(0, second);
    type_word = rest.substr(second + 1);
    if (!AllAliasChars(type_word)) return {};
  }
  if (!AllAliasChars(alias)) return {};
  ref->raw = std::string(body);
  ref->syntax = std::string(name);
  ref->alias = SanitizeAlias(alias);
  ref->var_type = std::string(type_word);
  *is_ref = true;
  // An empty type word can only mean that there was no second colon, as "A:b:" was turned away
  // above.
  if (!type_word.empty() && type_word != "int" && type_word != "str" &&
      type_word != "bool" && type_word != "float" && type_word != "string") {
    std::string msg = "invalid varb data type: `";
    msg.append(type_word).append("`");
    return base::Error::New(std::move(msg));
  }
  return {};
}

base::Error WalkPatternRefs(
    std::string_view text,
    const std::function<base::Error(size_t, size_t, const PatternRef&)>&
        visit) {
  size_t pos = 0;
  // Reused from one reference to the next, so a visitor must copy what it wants to keep.
  PatternRef ref;
  while (pos < text.size()) {
    const size_t start = text.find("%{", pos);
    if (start == std::string_view::npos) break;
    const size_t close = text.find('}', start + 2);
    // An opening "%{" without a closing brace ends the walk without an error, and the rest stays
    // literal text.
    if (close == std::string_view::npos) break;
    const std::string_view body = text.substr(start + 2, close - start - 2);
    bool is_ref = false;
    if (base::Error err = ParsePatternRef(body, &ref, &is_ref); !err.ok()) {
      std::string msg = "pattern: `%{";
      msg.append(body).append("}`: ").append(err.message());
      return base::Error::Wrap(std::move(msg), err);
    }
    // Moves past the brace even when the body is no reference. In "%{a%{B}" the body is "a%{B", so
    // the inner "%{B}" is not visited.
    pos = close + 1;
    if (is_ref) {
      // Errors from the visitor pass through unchanged; the prefix with the reference body is put
      // on parse errors alone. Nested definitions therefore do not pile up prefixes.
      if (base::Error err = visit(start, close + 1, ref); !err.ok()) {
        return err;
      }
    }
  }
  return {};
}

// One pass that copies the bytes and tracks whether it is inside a bracket expression or a quote:
// "(a|b)(?P<n>c)" becomes "(?:a|b)(?P<n>c)". Text with a backreference is left alone because
// dropping groups would change the numbers it refers to.
std::string NormalizeAnonymousCaptures(std::string_view s) {
  if (s.size() < 2 || HasBackreference(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  bool in_class = false;
  // True while a "]" would still be a literal member, that is, directly after the opening "[" or
  // "[^".
  bool class_start = false;
  bool quoted = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    switch (c) {
      case '(':
        if (!in_class && !quoted && !(i + 1 < s.size() && s[i + 1] == '?')) {
          out.append("(?:");
        } else {
          out.push_back('(');
          if (in_class) class_start = false;
        }
        break;
      case '\\':
        out.push_back(c);
        if (i + 1 < s.size()) {
          // Copies the escaped character without a look at its meaning, so an escaped "(" or "["
          // neither gets rewritten nor opens a class.
          const char next = s[++i];
          out.push_back(next);
          if (next == 'E') quoted = false;
          if (next == 'Q') quoted = true;
        }
        if (in_class) class_start = false;
        break;
      case '[':
        out.push_back(c);
        if (!quoted) {
          class_start = !in_class;
          in_class = true;
        }
        break;
      case ']':
        out.push_back(c);
        if (quoted || !in_class) break;
        if (!class_start && !IsPOSIXClassClose(s, i)) in_class = false;
        class_start = false;
        break;
      // Has its own case because the default would clear class_start, and the "]" in "[^](]" would
      // then close the class too early and let the "(" be rewritten.
      case '^':
        out.push_back(c);
        break;
      default:
        out.push_back(c);
        if (in_class) class_start = false;
        break;
    }
  }
  return out;
}

// With N stored as "\d+", the text "a(%{N:v})" is first normalised to "a(?:%{N:v})" and then
// expanded to "a(?:(?P<v>\d+))". The offsets given to the visitor refer to the normalised copy,
// not to `text`.
base::Result<GrokPatternRef> DenormalizePattern(
    std::string_view text, const PatternStorageIface* storage) {
  std::string normalized = NormalizeAnonymousCaptures(text);
  std::map<std::string, std::string, std::less<>> varb_type;
  std::string out;
  size_t last = 0;
  bool replaced = false;
  base::Error err = WalkPatternRefs(
      normalized,
      [&](size_t start, size_t end, const PatternRef& ref) -> base::Error {
        GrokPatternRef sub =
            storage == nullptr ? nullptr : storage->GetPattern(ref.syntax);
        if (sub == nullptr) return NotFoundInStorage(ref.syntax);
        // Inherited types do not replace an entry that is already there, so the earlier reference
        // wins. A type written on the reference itself does overwrite, and "string" is stored as
        // "str".
        for (const auto& [alias, type] : sub->VarbType()) {
          varb_type.try_emplace(alias, type);
        }
        if (!ref.var_type.empty()) {
          varb_type[ref.alias] =
              ref.var_type == "string" ? std::string("str") : ref.var_type;
        }
        const std::string& inner = sub->Denormalized();
        // The 6 covers "(?P<", ">" and ")"; without an alias the wrapper takes 4, so the estimate
        // is 2 too high. Checking before the append keeps the buffer from growing past the limit.
        if (out.size() + (start - last) + inner.size() + ref.alias.size() + 6 >
            kMaxDenormalizedSize) {
          return TooLarge();
        }
        out.append(normalized, last, start - last);
        if (!ref.alias.empty()) {
          out.append("(?P<").append(ref.alias).append(">");
        } else {
          out.append("(?:");
        }
        out.append(inner).append(")");
        last = end;
        replaced = true;
        return {};
      });
  if (!err.ok()) return err;
  if (replaced) {
    out.append(normalized, last, std::string::npos);
  } else {
    out = normalized;
  }
  // Needed again because the check in the walk does not count the text after the last reference,
  // nor text without references.
  if (out.size() > kMaxDenormalizedSize) return TooLarge();
  return GrokPatternRef(std::make_shared<const GrokPattern>(
      std::move(normalized), std::move(out), std::move(varb_type)));
}

namespace {

// Expansion of a definition table: the storage of the expansion is the
// result map followed by the given maps.
class TableExpansion : public PatternStorageIface {
 public:
  TableExpansion(
      const std::map<std::string, std::string, std::less<>>& definitions,
      const std::vector<const PatternMap*>& maps, PatternMap* result)
      : definitions_(definitions), maps_(maps), result_(result) {}

  GrokPatternRef GetPattern(std::string_view name) const override {
    // Results come first, so a definition in the table hides a pattern of the same name in the
    // maps.
    if (auto it = result_->find(name); it != result_->end()) return it->second;
    return FindInMaps(name);
  }
  void SetPattern(std::string name, GrokPatternRef pattern) override {
    (*result_)[std::move(name)] = std::move(pattern);
  }

  // Leaves the name in the result map or returns an error. Failures are not remembered, so a
  // broken definition is tried again for each one that uses it.
  base::Error Resolve(const std::string& name) {
    if (result_->count(name) > 0) return {};
    if (in_progress_.count(name) > 0) {
      std::string cycle;
      bool in_cycle = false;
      // The chain may begin with names outside the cycle, and these are left out: with A, B, C in
      // progress and B asked for again, the text is "B -> C -> B".
      for (const std::string& n : chain_) {
        if (n == name) in_cycle = true;
        if (in_cycle) cycle.append(n).append(" -> ");
      }
      cycle.append(name);
      return base::Error::New("circular dependency: pattern " + cycle);
    }
    auto def = definitions_.find(name);
    if (def == definitions_.end()) return NotFoundInTable(name);

    in_progress_.insert(name);
    chain_.push_back(name);
    // The error is held until the name is taken off both records; returning early would make later
    // lookups report a false cycle.
    base::Error err = ResolveDefinition(name, def->second);
    chain_.pop_back();
    in_progress_.erase(name);
    return err;
  }

 private:
  base::Error ResolveDefinition(const std::string& name,
                                const std::string& definition) {
    // Resolves the dependencies first, since the expansion below finds them through GetPattern.
    // The table is asked before the maps, so a definition that names itself is a cycle even if a
    // map holds that name.
    QV_RETURN_IF_ERROR(WalkPatternRefs(
        definition, [&](size_t, size_t, const PatternRef& ref) -> base::Error {
          if (definitions_.count(ref.syntax) > 0) return Resolve(ref.syntax);
          if (FindInMaps(ref.syntax) == nullptr) {
            return NotFoundInTable(ref.syntax);
          }
          return {};
        }));
    base::Result<GrokPatternRef> pattern = DenormalizePattern(definition, this);
    if (!pattern.ok()) return pattern.error();
    SetPattern(name, std::move(*pattern));
    return {};
  }

  GrokPatternRef FindInMaps(std::string_view name) const {
    for (const PatternMap* m : maps_) {
      if (m == nullptr) continue;
      if (auto it = m->find(name); it != m->end()) return it->second;
    }
    return nullptr;
  }

  // The inputs are held by reference and the result by pointer, so all three must outlive this
  // object.
  const std::map<std::string, std::string, std::less<>>& definitions_;
  const std::vector<const PatternMap*>& maps_;
  PatternMap* result_;
  // Holds the same names as chain_: the set answers the membership test, the vector keeps the
  // order for the cycle text.
  std::set<std::string, std::less<>> in_progress_;
  std::vector<std::string> chain_;
};

}  // namespace

DenormalizedPatterns DenormalizePatternsFromMap(
    const std::map<std::string, std::string, std::less<>>& definitions,
    const std::vector<const PatternMap*>& maps) {
  DenormalizedPatterns out;
  TableExpansion expansion(definitions, maps, &out.patterns);
  // A failure does not stop the loop, so every definition ends up either in `patterns` or, with
  // its own message, in `errors`. Names resolved earlier as dependencies return at once.
  for (const auto& [name, definition] : definitions) {
    if (base::Error err = expansion.Resolve(name); !err.ok()) {
      out.errors[name] = err.message();
    }
  }
  return out;
}

uint64_t HashPattern(std::string_view text) { return base::Fnv1a64(text); }

}  // namespace quorvane::grok
