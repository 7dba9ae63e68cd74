// Text functions: lowercase, uppercase, trim, replace, match, strfmt,
// strlen, cover.

#include <fmt/format.h>
#include <re2/re2.h>

#include <any>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/base/strings.h"
#include "src/base/unicode.h"
#include "src/base/utf8.h"
#include "src/pelidra/engine/runtime/interp.h"
#include "src/ptinput/funcs/families.h"
#include "src/ptinput/funcs/funcs_log.h"
#include "src/ptinput/funcs/keyref.h"
#include "src/ptinput/funcs/node_kind.h"
#include "src/ptinput/funcs/sprintf.h"
#include "src/ptinput/funcs/text_funcs.h"

namespace quorvane::ptinput::funcs {

using pelidra::ast::CallExpr;
using pelidra::ast::NodePtr;
using pelidra::ast::NodeType;
using pelidra::engine::runtime::Eval;
using pelidra::engine::runtime::KeyRef;
using pelidra::engine::runtime::RunStmt;

// A literal stands for its own text; other nodes name a key to look up. A key holding something
// other than a string gives an empty text and no error, so match() then tests its pattern against
// "".
base::Result<std::string> GetStrArg(Task& task, const NodePtr& node) {
  if (KindOf(node) == NodeType::kStringLiteral) {
    return node->StringLiteral().val;
  }
  base::Result<std::string> key = GetKeyName(node);
  if (!key.ok()) return key.error();
  base::Result<KeyRef> ref = task.GetKey(*key);
  if (!ref.ok()) return ref.error();
  if (ref->get().dtype != DType::kStr) return std::string();
  return std::get<std::string>(std::move(ref->get().value));
}

// Compile-time check of an optional argument: a null node means it was left out and passes. Here,
// as in the other checks, a null return means success.
PlErrorPtr CheckPrefixArg(Task& task, const NodePtr& node) {
  if (node == nullptr ||
      KindIn(node, {NodeType::kIdentifier, NodeType::kStringLiteral,
                    NodeType::kAttrExpr})) {
    return nullptr;
  }
  return ArgError(task, node,
                  "expect StringLiteral or Identifier or AttrExpr, got " +
                      KindName(node));
}

// Evaluates an optional string argument. For a null node *out is left untouched, so a default the
// caller put there stays. Evaluation errors are passed up unchanged, and a value that is not a
// string is an error too.
PlErrorPtr EvalStrArg(Task& task, const NodePtr& node, std::string* out) {
  if (node == nullptr) return nullptr;
  Eval e = RunStmt(task, node);
  if (e.err) return e.err;
  if (e.dtype != DType::kStr) {
    return ArgError(task, node, "param data type expect string");
  }
  *out = std::get<std::string>(std::move(e.value));
  return nullptr;
}

// The caller supplies the count message because the functions word it differently, as lowercase
// and uppercase below do.
PlErrorPtr CheckOneKeyRef(Task& task, CallExpr& call, std::string count_msg) {
  if (call.param.size() != 1) {
    return CallError(task, call, std::move(count_msg));
  }
  return CheckKeyRef(task, call.param[0]);
}

// Both failures return nullopt, and the callers here then leave the data alone and report no
// error, so a missing key does not stop a script. The log argument only picks which debug message
// is written for a failed read.
std::optional<KeyText> ReadKeyText(Task& task, const NodePtr& node,
                                   MissingKeyLog log) {
  base::Result<std::string> key = GetKeyName(node);
  if (!key.ok()) return std::nullopt;
  base::Result<std::string> text = task.GetKeyConv2Str(*key);
  if (!text.ok()) {
    if (log == MissingKeyLog::kNotExist) {
      BuiltinLog().Debugf("key `{}' not exist, ignored", *key);
    } else {
      LogDebug(text.error().message());
    }
    return std::nullopt;
  }
  return KeyText{*std::move(key), *std::move(text)};
}

// The result is stored with type string and as a field, whatever type the value had before.
void WriteStrField(Task& task, std::string_view key, std::string text) {
  AddKey2PtWithVal(task.InData(), key, Value(std::move(text)), DType::kStr,
                   KeyKind::kField);
}

namespace {

void WriteStr(Task& task, std::string_view key, std::string text) {
  WriteStrField(task, key, std::move(text));
}

re2::RE2::Options GoOptions() {
  re2::RE2::Options o;  // UTF-8, Perl classes, leftmost-first
  // A bad pattern is reported through the checking functions, which add re->error() to the script
  // error, so RE2 need not log it as well.
  o.set_log_errors(false);
  return o;
}

// ---- lowercase, uppercase ----

PlErrorPtr LowercaseChecking(Task& task, CallExpr& call) {
  return CheckOneKeyRef(task, call,
                        fmt::format("func {} expected 1 args", call.name));
}

PlErrorPtr UppercaseChecking(Task& task, CallExpr& call) {
  return CheckOneKeyRef(task, call,
                        fmt::format("func {} expects 1 arg", call.name));
}

// The case function is a template argument, so each instance is an ordinary function that fits the
// .call slot of the table without any extra state.
template <void (*kMap)(std::string*, std::string_view)>
PlErrorPtr MapCase(Task& task, const CallExpr& call) {
  if (call.param.size() != 1) return nullptr;
  std::optional<KeyText> in =
      ReadKeyText(task, call.param[0], MissingKeyLog::kError);
  if (!in) return nullptr;
  std::string out;
  kMap(&out, in->text);
  WriteStr(task, in->key, std::move(out));
  return nullptr;
}

// ---- trim ----

PlErrorPtr TrimChecking(Task& task, CallExpr& call) {
  if (call.param.empty() || call.param.size() > 2) {
    return CallError(task, call,
                     fmt::format("func `{}' expected 1 or 2 args", call.name));
  }
  if (PlErrorPtr err = CheckKeyRef(task, call.param[0])) return err;
  // The cut set has to be a literal, so its kind is settled here once and not for every run.
  if (call.param.size() == 2 &&
      KindOf(call.param[1]) != NodeType::kStringLiteral) {
    return ArgError(task, call.param[1],
                    "param type expect StringLiteral, got `" +
                        KindName(call.param[1]) + "'");
  }
  return nullptr;
}

PlErrorPtr Trim(Task& task, const CallExpr& call) {
  // The run functions repeat the shape tests of their checks before indexing param. A call that
  // does not fit becomes a no-op instead of an access out of range.
  if (call.param.empty() || call.param.size() > 2) return nullptr;
  std::optional<KeyText> in =
      ReadKeyText(task, call.param[0], MissingKeyLog::kError);
  if (!in) return nullptr;
  std::string_view cutset;
  if (call.param.size() == 2) {
    if (KindOf(call.param[1]) != NodeType::kStringLiteral) return nullptr;
    cutset = call.param[1]->StringLiteral().val;
  }
  // An empty cut set, whether left out or written as "", selects white space trimming. The result
  // is a view into in->text, so it is copied into its own string before the write.
  const std::string_view out = cutset.empty() ? base::TrimSpace(in->text)
                                              : base::Trim(in->text, cutset);
  WriteStr(task, in->key, std::string(out));
  return nullptr;
}

// ---- replace ----

// The replacement template, settled at compile time: literal text and
// group references alternate, so a run only copies.
struct ReplacePiece {
  // Written before the group. The template "a${1}b" becomes {"a", 1} and {"b", -1}.
  std::string literal;
  int group = -1;  // -1: none; a reference to a group that never exists
                   // also gives -1 and expands to nothing
};

// The group numbers in pieces were resolved against this very expression, so the two are built and
// kept together. Both are const once made, and a run only reads them.
struct ReplaceData {
  std::shared_ptr<const re2::RE2> re;
  std::vector<ReplacePiece> pieces;
};

// Reads a group name after '$': Go's rules (letters, digits, '_'; in
// braces or not). Returns false when there is none.
bool ExtractName(std::string_view s, std::string_view* name, size_t* used) {
  bool brace = false;
  size_t i = 0;
  if (!s.empty() && s[0] == '{') {
    brace = true;
    i = 1;
  }
  const size_t start = i;
  while (i < s.size()) {
    const base::DecodedRune d = base::DecodeRune(s.substr(i));
    if (!base::IsLetter(d.rune) && !base::IsDigit(d.rune) && d.rune != '_') {
      break;
    }
    // The longest possible run is taken: "$1x" refers to a group called "1x", not to group 1
    // followed by "x". That needs "${1}x".
    i += d.width;
  }
  // A lone "$" and "${}" end here, as there is no name to read.
  if (i == start) return false;
  *name = s.substr(start, i - start);
  if (brace) {
    // An unclosed brace is no reference. The caller then writes the "$" and goes on with the text
    // behind it, so "${ab" comes out unchanged.
    if (i >= s.size() || s[i] != '}') return false;
    ++i;
  }
  *used = i;
  return true;
}

// The group a name refers to: a number without leading zeros, or a named
// group's index; -1 when the expression has no such group.
int GroupOf(const re2::RE2& re, std::string_view name) {
  int num = 0;
  for (char c : name) {
    // The size test runs before the multiplication: num is at most 99,999,999 there, so the result
    // is at most 999,999,999 and fits an int.
    if (c < '0' || c > '9' || num >= 100'000'000) {
      num = -1;
      break;
    }
    num = num * 10 + (c - '0');
  }
  // "0" alone is the whole match, but "01" is not a number here and is looked up as a group name.
  if (name.size() > 1 && name[0] == '0') num = -1;
  // A number beyond the last group gives -1 directly, without a search by name, and so expands to
  // nothing.
  if (num >= 0) return num <= re.NumberOfCapturingGroups() ? num : -1;
  int found = -1;
  for (const auto& [index, group] : re.CapturingGroupNames()) {
    if (group == name && (found < 0 || index < found)) found = index;
  }
  return found;
}

// Splits the template at its references. Each reference closes the current piece and opens a new
// one, so the result has at least one piece and the last one has no group.
std::vector<ReplacePiece> ParseTemplate(const re2::RE2& re,
                                        std::string_view tmpl) {
  std::vector<ReplacePiece> pieces(1);
  while (!tmpl.empty()) {
    const size_t dollar = tmpl.find('$');
    if (dollar == std::string_view::npos) {
      pieces.back().literal.append(tmpl);
      break;
    }
    pieces.back().literal.append(tmpl.substr(0, dollar));
    tmpl.remove_prefix(dollar + 1);
    // Both signs are consumed together, so the second cannot start a reference: "$$1" gives the
    // text "$1".
    if (!tmpl.empty() && tmpl[0] == '$') {
      pieces.back().literal.push_back('$');
      tmpl.remove_prefix(1);
      continue;
    }
    std::string_view name;
    size_t used = 0;
    if (!ExtractName(tmpl, &name, &used)) {
      // The "$" was already removed from tmpl, so it is put back as text. The loop still moves
      // forward because of that removal.
      pieces.back().literal.push_back('$');
      continue;
    }
    tmpl.remove_prefix(used);
    // An unknown name also closes the piece; its -1 makes the run write the literal and nothing
    // for the group.
    pieces.back().group = GroupOf(re, name);
    pieces.emplace_back();
  }
  return pieces;
}

// Does all the work that depends only on the literals: it compiles the expression and parses the
// template once, then leaves both on the call for Replace.
PlErrorPtr ReplaceChecking(Task& task, CallExpr& call) {
  if (call.param.size() != 3) {
    return CallError(task, call,
                     fmt::format("func {} expects 3 args", call.name));
  }
  if (PlErrorPtr err = CheckKeyRef(task, call.param[0])) return err;
  const NodePtr& pattern = call.param[1];
  if (KindOf(pattern) != NodeType::kStringLiteral) {
    return ArgError(task, pattern,
                    "expect StringLiteral, got " + KindName(pattern));
  }
  const std::string& text = pattern->StringLiteral().val;
  auto re = std::make_shared<const re2::RE2>(text, GoOptions());
  if (!re->ok()) {
    return ArgError(task, pattern,
                    fmt::format("regular expression {} parse err: {}", text,
                                re->error()));
  }
  if (KindOf(call.param[2]) != NodeType::kStringLiteral) {
    return ArgError(task, call.param[2],
                    "expect StringLiteral, got " + KindName(call.param[2]));
  }
  // The template can be parsed only after the expression compiled, because names are turned into
  // group numbers of that expression.
  auto data = std::make_shared<const ReplaceData>(ReplaceData{
      re, ParseTemplate(*re, call.param[2]->StringLiteral().val)});
  // Replace asks for exactly std::shared_ptr<const ReplaceData>. If the stored type changes here
  // and not there, its cast yields null and replace() silently does nothing.
  call.private_data = std::move(data);
  return nullptr;
}

// Every leftmost, non-overlapping match replaced, as Go's ReplaceAllString
// does: an empty match right after a match is skipped, and the search
// always moves on by at least one character.
std::string ReplaceAll(const ReplaceData& data, std::string_view src) {
  const re2::RE2& re = *data.re;
  // One slot more than the capturing groups, since slot 0 receives the whole match.
  const int ngroups = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> groups(static_cast<size_t>(ngroups));
  std::string out;
  size_t last_end = 0;
  size_t search = 0;
  // The comparison includes the end of the text, so an empty match there is found too: "x*"
  // matches once in an empty text.
  while (search <= src.size()) {
    // The whole text is passed with a start offset, not a shortened view. Anchors and word
    // boundaries thus see what comes before: "^" cannot match again in the middle.
    if (!re.Match(re2::StringPiece(src.data(), src.size()), search,
                  src.size(), re2::RE2::UNANCHORED, groups.data(), ngroups)) {
      break;
    }
    // The groups point into src, so the difference of the pointers is the offset of the match.
    const size_t a0 = static_cast<size_t>(groups[0].data() - src.data());
    const size_t a1 = a0 + groups[0].size();
    out.append(src.substr(last_end, a0 - last_end));
    // With "b*" replaced by "-", "abc" becomes "-a-c-". The empty match at 0 counts because a0 is
    // 0, "b" ends at 2, the empty match at 2 is skipped because it ends where "b" did, and the one
    // at 3 counts again. Without this test there would be a second "-" after "b".
    if (a1 > last_end || a0 == 0) {
      for (const ReplacePiece& p : data.pieces) {
        out.append(p.literal);
        // A group that took no part in the match, such as one in the branch not taken of an
        // alternation, has null data and adds nothing.
        if (p.group >= 0 && p.group < ngroups &&
            groups[static_cast<size_t>(p.group)].data() != nullptr) {
          const re2::StringPiece& g = groups[static_cast<size_t>(p.group)];
          out.append(g.data(), g.size());
        }
      }
    }
    last_end = a1;
    // An empty match must step over a whole character, since a search from inside a multi-byte one
    // could match between its bytes. At the end the step is 1, which takes search past the size
    // and stops the loop.
    const size_t width =
        search < src.size() ? base::DecodeRune(src.substr(search)).width : 1;
    if (search + width > a1) {
      search += width;
    } else if (search + 1 > a1) {
      ++search;
    } else {
      // After a match that reaches beyond the current character, the search resumes at its end, so
      // matches do not overlap.
      search = a1;
    }
  }
  if (last_end < src.size()) out.append(src.substr(last_end));
  return out;
}

PlErrorPtr Replace(Task& task, const CallExpr& call) {
  // The pointer form of any_cast returns null instead of throwing when private_data is empty or
  // holds another type.
  const auto* data =
      std::any_cast<std::shared_ptr<const ReplaceData>>(&call.private_data);
  if (call.param.size() != 3 || data == nullptr) return nullptr;
  std::optional<KeyText> in =
      ReadKeyText(task, call.param[0], MissingKeyLog::kNotExist);
  if (!in) return nullptr;
  WriteStr(task, in->key, ReplaceAll(**data, in->text));
  return nullptr;
}

// ---- cover ----

bool IsNumberLiteral(const NodePtr& node) {
  return KindIn(node, {NodeType::kIntLiteral, NodeType::kFloatLiteral});
}

PlErrorPtr CoverChecking(Task& task, CallExpr& call) {
  if (call.param.size() != 2) {
    return CallError(task, call,
                     fmt::format("func {} expects 2 args", call.name));
  }
  if (PlErrorPtr err = CheckKeyRef(task, call.param[0])) return err;
  const NodePtr& range = call.param[1];
  if (KindOf(range) != NodeType::kListLiteral) {
    return ArgError(task, range,
                    "param range expects ListInitExpr, got " + KindName(range));
  }
  const auto& list = range->ListLiteral().list;
  if (list.size() != 2) {
    return ArgError(task, range,
                    fmt::format("param between range value `{}' is not "
                                "expected",
                                range->String()));
  }
  // Both bounds must be number literals, because Cover reads them straight from the syntax tree
  // and does not evaluate them.
  for (const NodePtr& n : list) {
    if (!IsNumberLiteral(n)) {
      return ArgError(task, range,
                      fmt::format("range value `{}' is not expected",
                                  range->String()));
    }
  }
  return nullptr;
}

// Expects a node that passed IsNumberLiteral: whatever is not an integer literal is read as a
// float.
int64_t RangeValue(const NodePtr& n) {
  if (KindOf(n) == NodeType::kIntLiteral) return n->IntegerLiteral().val;
  return FloatToInt(n->FloatLiteral().val);
}

PlErrorPtr Cover(Task& task, const CallExpr& call) {
  if (call.param.size() != 2 ||
      KindOf(call.param[1]) != NodeType::kListLiteral) {
    return nullptr;
  }
  const auto& list = call.param[1]->ListLiteral().list;
  if (list.size() != 2 || !IsNumberLiteral(list[0]) ||
      !IsNumberLiteral(list[1])) {
    return nullptr;
  }
  base::Result<std::string> key = GetKeyName(call.param[0]);
  if (!key.ok()) return nullptr;
  base::Result<KeyRef> ref = task.GetKey(*key);
  if (!ref.ok()) {
    BuiltinLog().Debugf("key `{}' not exist, ignored", *key);
    return nullptr;
  }
  // No conversion to text happens here, unlike in replace or trim: a key that holds a number is
  // left as it is.
  if (ref->get().dtype != DType::kStr) return nullptr;
  const std::string& text = std::get<std::string>(ref->get().value);
  // The bounds are character positions, so the length has to be counted in characters and not
  // taken from text.size().
  int64_t runes = 0;
  for (std::string_view s = text; !s.empty(); ++runes) {
    s.remove_prefix(base::DecodeRune(s).width);
  }
  int64_t start = RangeValue(list[0]);
  int64_t end = RangeValue(list[1]);
  // Positions start at 1 and both ends are included; negative ones count from the end. For five
  // characters [2, 4] covers the middle three, and [-2, -1] becomes 4 to 5. A start of 0 becomes
  // 6, which is past the end and so is rejected below. An end of 9 is first cut to 5.
  if (end > runes) end = runes;
  if (end < 0) end += runes + 1;
  if (start <= 0) start += runes + 1;
  // Also reached when the start lies behind the text: [7, 9] on five characters compares 7 with 5.
  // The text then stays uncovered and the script goes on.
  if (start > end) {
    LogDebug("invalid cover range");
    return nullptr;
  }
  std::string out;
  // Enough for valid UTF-8, as a mask is no longer than the character it replaces: "*" takes one
  // byte, and the full-width asterisk three, like the shortest Han characters.
  out.reserve(text.size());
  int64_t pos = 0;
  for (std::string_view s = text; !s.empty();) {
    const base::DecodedRune d = base::DecodeRune(s);
    ++pos;
    // Each covered character gives exactly one mask character, so the length in characters stays
    // the same.
    if (pos >= start && pos <= end) {
      if (base::IsHan(d.rune)) {
        base::AppendRune(&out, U'\uFF0A');
      } else {
        out.push_back('*');
      }
    } else {
      base::AppendRune(&out, d.rune);
    }
    s.remove_prefix(d.width);
  }
  // Written only after the loop, because text is a reference to the looked-up value and not a copy
  // of its own.
  WriteStr(task, *key, std::move(out));
  return nullptr;
}

// ---- strfmt ----

PlErrorPtr StrfmtChecking(Task& task, CallExpr& call) {
  if (call.param.size() < 2) {
    return CallError(
        task, call,
        fmt::format("func `{}' expects more than 2 args", call.name));
  }
  if (PlErrorPtr err = CheckKeyRef(task, call.param[0])) return err;
  // Only the kind of the format is checked here. Whether its verbs fit the values shows at run
  // time, as marker text in the result.
  if (KindOf(call.param[1]) != NodeType::kStringLiteral) {
    return ArgError(task, call.param[1],
                    "param fmt expects StringLiteral, got `" +
                        KindName(call.param[1]) + "'");
  }
  return nullptr;
}

PlErrorPtr Strfmt(Task& task, const CallExpr& call) {
  if (call.param.size() < 2 ||
      KindOf(call.param[1]) != NodeType::kStringLiteral) {
    return nullptr;
  }
  base::Result<std::string> key = GetKeyName(call.param[0]);
  if (!key.ok()) return nullptr;
  std::vector<Varb> values;
  // The test at the top guarantees two arguments; with fewer, this unsigned subtraction would wrap
  // to a huge size.
  values.reserve(call.param.size() - 2);
  for (size_t i = 2; i < call.param.size(); ++i) {
    Eval e = RunStmt(task, call.param[i]);
    // A failed argument becomes nil and its error is dropped. Leaving it out instead would shift
    // the later values to the wrong verbs.
    if (e.err) {
      values.push_back(Varb{Value(), DType::kNil});
    } else {
      // The type is kept beside the value because FormatValues looks at it when a '*' takes a
      // width or precision.
      values.push_back(Varb{std::move(e.value), e.dtype});
    }
  }
  // The old value of the key is not read at all, so strfmt has no missing-key case like the
  // functions above.
  WriteStr(task, *key,
           FormatValues(call.param[1]->StringLiteral().val, values));
  return nullptr;
}

// ---- match ----

PlErrorPtr MatchChecking(Task& task, CallExpr& call) {
  if (call.param.size() != 2) {
    return CallError(task, call,
                     fmt::format("func {} expects 2 args", call.name));
  }
  // The pattern comes first and the text second; in replace the key comes first.
  const NodePtr& pattern = call.param[0];
  if (KindOf(pattern) != NodeType::kStringLiteral) {
    return ArgError(task, pattern,
                    "expect StringLiteral, got " + KindName(pattern));
  }
  auto re = std::make_shared<const re2::RE2>(pattern->StringLiteral().val,
                                             GoOptions());
  if (!re->ok()) {
    return ArgError(task, pattern,
                    "func match: regexp compile failed: " + re->error());
  }
  if (!KindIn(call.param[1], {NodeType::kIdentifier, NodeType::kAttrExpr,
                              NodeType::kCallExpr,
                              NodeType::kStringLiteral})) {
    return ArgError(task, call.param[1],
                    "expect StringLiteral, Identifier or AttrExpr, got " +
                        KindName(call.param[1]));
  }
  // Keeps the compiled expression on the call, so a run does not compile it again. Match treats a
  // null pointer here as "not checked" and then returns without appending a result.
  call.re = std::move(re);
  return nullptr;
}

PlErrorPtr Match(Task& task, const CallExpr& call) {
  if (call.param.size() != 2 || call.re == nullptr) return nullptr;
  // Stays false when the text cannot be read. The script then gets an ordinary "no match" instead
  // of an error.
  bool matched = false;
  base::Result<std::string> text = GetStrArg(task, call.param[1]);
  if (!text.ok()) {
    LogDebug(text.error().message());
  } else {
    // Finds the pattern anywhere in the text; a script that wants the whole text matched has to
    // write "^" and "$" itself.
    matched = re2::RE2::PartialMatch(*text, *call.re);
  }
  task.Regs().ReturnAppend(Value(matched), DType::kBool);
  return nullptr;
}

// ---- strlen ----

PlErrorPtr StrLenChecking(Task& task, CallExpr& call) {
  // Only the count can be tested now; the type of the argument is known once it has been
  // evaluated.
  if (call.param.size() != 1) {
    return CallError(task, call,
                     fmt::format("func `{}` expect 1 arg", call.name));
  }
  return nullptr;
}

PlErrorPtr StrLen(Task& task, const CallExpr& call) {
  if (call.param.size() != 1) return nullptr;
  Eval e = RunStmt(task, call.param[0]);
  // Unlike strfmt, which puts nil in place of a failed argument, strlen passes the error up, and a
  // value that is not a string is an error as well.
  if (e.err) return e.err;
  if (e.dtype != DType::kStr) {
    return ArgError(task, call.param[0], "param data type expect string");
  }
  int64_t n = 0;
  // Counts characters, so a text of four ASCII letters and one two-byte letter gives 5 and not 6.
  // The view points into e.value, which therefore has to live through the loop.
  for (std::string_view s = std::get<std::string>(e.value); !s.empty(); ++n) {
    s.remove_prefix(base::DecodeRune(s).width);
  }
  task.Regs().ReturnAppend(Value(n), DType::kInt);
  return nullptr;
}

#define QV_DOC(name, proto_zh, zh, en)                                    \
  .doc_zh = "### `" name "()`\n\n函数原型：`" proto_zh "`\n\n函数说明：" zh \
            "\n",                                                         \
  .doc_en = "### `" name "()`\n\nPrototype: `" proto_zh                   \
            "`\n\nDescription: " en "\n"

// Each entry pairs a run function with the check that prepares its call: replace and match do
// nothing at run time unless their own check has stored the compiled expression.
constexpr Function kFuncs[] = {
    {.name = "cover",
     .call = Cover,
     .check = CoverChecking,
     QV_DOC("cover", "fn cover(key: str, range: list)",
            "按字符范围脱敏，汉字用全角星号。",
            "masks a range of characters; Han characters become a "
            "full-width asterisk."),
     .category = kCategoryString},
    {.name = "lowercase",
     .call = MapCase<base::AppendLower>,
     .check = LowercaseChecking,
     QV_DOC("lowercase", "fn lowercase(key: str)", "将内容转为小写。",
            "rewrites the text of key in lower case."),
     .category = kCategoryString},
    {.name = "match",
     .call = Match,
     .check = MatchChecking,
     QV_DOC("match", "fn match(pattern: str, s: str) bool",
            "判断正则表达式是否匹配文本。",
            "tells whether the regular expression matches the text."),
     .category = kCategoryString},
    {.name = "replace",
     .call = Replace,
     .check = ReplaceChecking,
     QV_DOC("replace", "fn replace(key: str, regex: str, replace_str: str)",
            "用替换文本替换正则表达式的每个匹配。",
            "replaces every match of the regular expression."),
     .category = kCategoryString},
    {.name = "strfmt",
     .call = Strfmt,
     .check = StrfmtChecking,
     QV_DOC("strfmt", "fn strfmt(key, fmt: str, args ...: int|float|bool|str"
            "|list|map|nil)",
            "按格式写出文本。", "writes a formatted text under key."),
     .category = kCategoryString},
    {.name = "strlen",
     .call = StrLen,
     .check = StrLenChecking,
     QV_DOC("strlen", "fn strlen(val: str) int", "计算文本的字符数。",
            "counts the characters of a text."),
     .category = kCategoryString},
    {.name = "trim",
     .call = Trim,
     .check = TrimChecking,
     QV_DOC("trim", "fn trim(key, cutset: str = \"\")",
            "去掉首尾的空白或指定字符。",
            "strips white space, or the given characters, from both ends."),
     .category = kCategoryString},
    {.name = "uppercase",
     .call = MapCase<base::AppendUpper>,
     .check = UppercaseChecking,
     QV_DOC("uppercase", "fn uppercase(key: str)", "将内容转为大写。",
            "rewrites the text of key in upper case."),
     .category = kCategoryString},
};
// A new entry has to go in at its place by name, or the build stops here.
static_assert(SortedUniqueNames(kFuncs));

#undef QV_DOC

}  // namespace

// The table has static storage, so a view of it stays valid for the whole run of the program.
Family RegisterTextFuncs() { return Family{.funcs = kFuncs}; }

}  // namespace quorvane::ptinput::funcs
