#pragma once

// Grok pattern texts: references of the form %{NAME}, %{NAME:alias} and
// %{NAME:alias:type}, the stores that hold named patterns, and the expansion
// of a pattern into one plain regular expression with named, typed captures.
//
// A `GrokPattern` is immutable once built and shared by reference between
// storages, compiled expressions and threads.
//
// Thread-safety: the functions are safe to call from any thread; a
// `PatternStorage` has no lock of its own (writers fill it on one thread
// before it is read concurrently).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/error.h"
#include "src/base/result.h"

namespace quorvane::grok {

// Largest expanded text a pattern may have. Every nesting level of named
// patterns can double the text, so a short definition chain would otherwise
// build a regular expression of gigabytes.
inline constexpr size_t kMaxDenormalizedSize = size_t{4} << 20;

// One named or anonymous pattern.
class GrokPattern {
 public:
  GrokPattern(std::string pattern, std::string denormalized,
              std::map<std::string, std::string, std::less<>> varb_type)
      : pattern_(std::move(pattern)),
        denormalized_(std::move(denormalized)),
        varb_type_(std::move(varb_type)) {}

  // The text after group normalisation, references still in place.
  const std::string& Pattern() const { return pattern_; }
  // The expanded regular expression.
  const std::string& Denormalized() const { return denormalized_; }
  // Alias to declared type ("int", "float", "bool" or "str"); captures
  // without a declared type have no entry. Includes the entries inherited
  // from referenced patterns.
  const std::map<std::string, std::string, std::less<>>& VarbType() const {
    return varb_type_;
  }
  // A copy of the type map.
  std::map<std::string, std::string, std::less<>> TypedVar() const {
    return varb_type_;
  }

 private:
  std::string pattern_;
  std::string denormalized_;
  std::map<std::string, std::string, std::less<>> varb_type_;
};

using GrokPatternRef = std::shared_ptr<const GrokPattern>;
using PatternMap = std::map<std::string, GrokPatternRef, std::less<>>;

// A store of named, already expanded patterns.
class PatternStorageIface {
 public:
  virtual ~PatternStorageIface() = default;
  // The pattern stored under `name`, or null when there is none.
  virtual GrokPatternRef GetPattern(std::string_view name) const = 0;
  virtual void SetPattern(std::string name, GrokPatternRef pattern) = 0;
};

// An ordered list of maps: lookups search them in order and take the first
// hit; `SetPattern` writes into the last map (nothing when the list is
// empty). A null map finds nothing. The maps are not owned and must outlive
// the storage.
class PatternStorage : public PatternStorageIface {
 public:
  PatternStorage() = default;
  explicit PatternStorage(std::vector<PatternMap*> maps)
      : maps_(std::move(maps)) {}

  GrokPatternRef GetPattern(std::string_view name) const override;
  void SetPattern(std::string name, GrokPatternRef pattern) override;

 private:
  std::vector<PatternMap*> maps_;
};

// One parsed reference.
struct PatternRef {
  std::string raw;       // the body between "%{" and "}"
  std::string syntax;    // the referenced name
  std::string alias;     // capture name, "-" and "." made "_"; may be empty
  std::string var_type;  // type word as written; may be empty
};

// Parses a reference body. `*is_ref` tells whether the body is a reference
// at all; a reference with an unknown type word gives the error
// "invalid varb data type: `%s`".
base::Error ParsePatternRef(std::string_view body, PatternRef* ref,
                            bool* is_ref);

// A reference name: name characters (letters, digits, "_"), with single "-"
// or "." allowed between two of them.
bool IsPatternName(std::string_view name);

// Calls `visit` (start of "%{", index after "}", reference) for every
// reference of `text`, in order; the first error stops the walk. A body that
// is no reference is skipped whole.
base::Error WalkPatternRefs(
    std::string_view text,
    const std::function<base::Error(size_t, size_t, const PatternRef&)>& visit);

// Rewrites every anonymous capturing group "(" as "(?:", leaving bracket
// expressions, escapes and \Q...\E quotes alone; a text with a
// backreference is returned unchanged.
std::string NormalizeAnonymousCaptures(std::string_view text);

// Expands `text` against `storage` (may be null: every reference then fails
// as not found) into a new pattern.
base::Result<GrokPatternRef> DenormalizePattern(
    std::string_view text, const PatternStorageIface* storage);

// Expands a table of definitions in dependency order. Names that reference
// no definition are looked up in `maps`, in order.
struct DenormalizedPatterns {
  PatternMap patterns;
  // Name to error text for every definition that did not expand.
  std::map<std::string, std::string, std::less<>> errors;
};
DenormalizedPatterns DenormalizePatternsFromMap(
    const std::map<std::string, std::string, std::less<>>& definitions,
    const std::vector<const PatternMap*>& maps = {});

// 64-bit FNV-1a of the bytes of `text`.
uint64_t HashPattern(std::string_view text);

}  // namespace quorvane::grok
