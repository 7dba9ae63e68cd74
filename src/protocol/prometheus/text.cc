/*
 * Parses the exposition line by line with a cursor, at_, that moves through the current line_.
 * Comment lines set a family's help and type; sample lines are read by SampleLine and handed to
 * Add, which finds the family and either appends a sample or merges the line into an earlier one.
 * A family's entries in families_ and states_ share one position, which index_ finds by name. TYPE
 * has to come before a family's samples, because it decides how suffixes and special labels are
 * read. The first error ends the parse.
 */
#include "src/protocol/prometheus/text.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <unordered_map>
#include <utility>

#include "src/base/error.h"
#include "src/base/strconv.h"

namespace quorvane::protocol::prometheus {
namespace {

using base::Error;

bool NameStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
         c == ':';
}
bool NameChar(char c) { return NameStart(c) || (c >= '0' && c <= '9'); }
bool Blank(char c) { return c == ' ' || c == '\t'; }

// The text must be longer than the suffix, so a metric called just "_sum" never resolves to a
// family with an empty name.
bool HasSuffix(std::string_view s, std::string_view suffix) {
  return s.size() > suffix.size() &&
         s.substr(s.size() - suffix.size()) == suffix;
}

// A float as the format writes values: Go's float reading, whose forms
// include "+Inf", "-Inf" and "NaN".
bool ReadFloat(std::string_view s, double* out) {
  base::Result<double> v = base::ParseFloat(s);
  if (!v.ok()) return false;
  *out = *v;
  return true;
}

// The state of one parse: families by name and, for histograms and
// summaries, their samples by label set.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  base::Result<std::vector<Family>> Run() {
    size_t pos = 0;
    while (pos < text_.size()) {
      size_t end = text_.find('\n', pos);
      // The last line may lack its newline.
      if (end == std::string_view::npos) end = text_.size();
      // Counted before parsing, blank lines included, so errors number lines from 1.
      ++line_no_;
      line_ = text_.substr(pos, end - pos);
      at_ = 0;
      if (Error err = Line(); !err.ok()) return err;
      pos = end + 1;
    }
    // Moving the families out leaves the parser spent; ParseText builds a new one for each call.
    return std::move(families_);
  }

 private:
  // Bookkeeping needed during the parse alone, kept apart from Family so that it doesn't reach the
  // caller.
  struct FamilyState {
    bool typed = false;
    bool helped = false;
    // Samples of a histogram or summary by their label set.
    std::unordered_map<std::string, size_t> by_labels;
  };

  Error Fail(std::string_view what) const {
    return Error::New(
        fmt::format("text format parsing error in line {}: {}", line_no_,
                    what));
  }

  void SkipBlank() {
    while (at_ < line_.size() && Blank(line_[at_])) ++at_;
  }
  bool AtEnd() const { return at_ >= line_.size(); }

  // A classic name at the cursor; empty when none starts there.
  std::string_view Name() {
    // When the first character can't start a name, the cursor stays where it was and the caller
    // picks the error. The result is a view into the input.
    const size_t start = at_;
    if (at_ < line_.size() && NameStart(line_[at_])) {
      ++at_;
      while (at_ < line_.size() && NameChar(line_[at_])) ++at_;
    }
    return line_.substr(start, at_ - start);
  }

  // A double-quoted text at the cursor with \\, \" and \n escapes.
  base::Result<std::string> Quoted() {
    if (AtEnd() || line_[at_] != '"') return Fail("expected '\"'");
    ++at_;
    std::string out;
    while (at_ < line_.size()) {
      const char c = line_[at_++];
      if (c == '"') return out;
      if (c == '\\') {
        // A backslash as the last character leaves the loop and is reported as an unterminated
        // string.
        if (AtEnd()) break;
        const char e = line_[at_++];
        if (e == 'n') {
          out.push_back('\n');
        } else if (e == '\\' || e == '"') {
          out.push_back(e);
        } else {
          // Unknown escapes are errors here, whereas HELP text keeps them as written.
          return Fail(fmt::format("invalid escape sequence '\\{}'", e));
        }
      } else {
        out.push_back(c);
      }
    }
    return Fail("unterminated quoted string");
  }

  // A metric name: classic, or quoted.
  base::Result<std::string> MetricName() {
    // Serves HELP and TYPE lines; SampleLine reads names itself, since a quoted one sits inside
    // the braces there.
    if (!AtEnd() && line_[at_] == '"') return Quoted();
    std::string_view n = Name();
    if (n.empty()) return Fail("invalid metric name");
    return std::string(n);
  }

  Error Line() {
    SkipBlank();
    if (AtEnd()) return Error();
    if (line_[at_] == '#') return Comment();
    return SampleLine();
  }

  Error Comment() {
    ++at_;
    SkipBlank();
    const size_t start = at_;
    while (at_ < line_.size() && !Blank(line_[at_])) ++at_;
    const std::string_view keyword = line_.substr(start, at_ - start);
    // Any other comment is accepted whatever it holds.
    if (keyword != "HELP" && keyword != "TYPE") return Error();
    SkipBlank();
    QV_ASSIGN_OR_RETURN(std::string name, MetricName());
    // Name stops at the first character it can't take, so "a-b" would otherwise pass as "a" with
    // "-b" left in the rest.
    if (!AtEnd() && !Blank(line_[at_])) return Fail("invalid metric name");
    SkipBlank();
    std::string_view rest = line_.substr(at_);
    // Creates the family when it is new, so a HELP or TYPE line alone yields a family without
    // samples.
    Family& f = FamilyNamed(name);
    FamilyState& st = states_[index_[name]];
    if (keyword == "HELP") {
      if (st.helped) {
        return Fail(fmt::format("second HELP line for metric name \"{}\"",
                                name));
      }
      st.helped = true;
      std::string help;
      for (size_t i = 0; i < rest.size(); ++i) {
        // Stepping over both characters keeps an escaped backslash from joining what follows: two
        // backslashes and an n become one backslash and an n, not a newline. Other escapes stay as
        // they are.
        if (rest[i] == '\\' && i + 1 < rest.size() &&
            (rest[i + 1] == '\\' || rest[i + 1] == 'n')) {
          help.push_back(rest[i + 1] == 'n' ? '\n' : '\\');
          ++i;
        } else {
          help.push_back(rest[i]);
        }
      }
      f.help = std::move(help);
      return Error();
    }
    while (!rest.empty() && Blank(rest.back())) rest.remove_suffix(1);
    if (st.typed) {
      return Fail(fmt::format("second TYPE line for metric name \"{}\"",
                              name));
    }
    // Samples already stored were filed as plain values; a type arriving now could not regroup
    // them.
    if (!f.samples.empty()) {
      return Fail(fmt::format("TYPE line for metric name \"{}\" after its "
                              "samples",
                              name));
    }
    if (rest == "counter") {
      f.type = MetricType::kCounter;
    } else if (rest == "gauge") {
      f.type = MetricType::kGauge;
    } else if (rest == "histogram") {
      f.type = MetricType::kHistogram;
    } else if (rest == "summary") {
      f.type = MetricType::kSummary;
    } else if (rest == "untyped") {
      f.type = MetricType::kUntyped;
    } else {
      return Fail(fmt::format("unknown metric type \"{}\"", rest));
    }
    st.typed = true;
    return Error();
  }

  // Grows index_, families_ and states_ together to keep their positions equal. The returned
  // reference holds until the next new family, which may move the vector.
  Family& FamilyNamed(const std::string& name) {
    auto it = index_.find(name);
    if (it != index_.end()) return families_[it->second];
    index_.emplace(name, families_.size());
    families_.push_back(Family{name, {}, MetricType::kUntyped, {}});
    states_.emplace_back();
    return families_.back();
  }

  // The family a sample line of `name` belongs to, and what the line is
  // within it.
  enum class Part { kValue, kBucket, kSum, kCount };
  size_t Resolve(const std::string& name, Part* part) {
    *part = Part::kValue;
    auto it = index_.find(name);
    // An exact name wins over suffixes: once "h_sum" is a family of its own, its lines stay there
    // even if "h" is a histogram.
    if (it != index_.end()) return it->second;
    // Strips the suffix and accepts the remaining name if it is a family of a fitting type. With
    // "h" typed as a histogram, "h_sum" gives "h"; "loose_count" without a family "loose" gives
    // npos.
    auto family_of = [&](std::string_view suffix, bool histogram_only) {
      if (!HasSuffix(name, suffix)) return std::string::npos;
      auto f = index_.find(
          std::string(name.substr(0, name.size() - suffix.size())));
      if (f == index_.end()) return std::string::npos;
      const MetricType t = families_[f->second].type;
      if (t == MetricType::kHistogram ||
          (!histogram_only && t == MetricType::kSummary)) {
        return f->second;
      }
      return std::string::npos;
    };
    // Summaries have no buckets, so "s_bucket" is not folded into a summary "s".
    if (size_t f = family_of("_bucket", true); f != std::string::npos) {
      *part = Part::kBucket;
      return f;
    }
    if (size_t f = family_of("_sum", false); f != std::string::npos) {
      *part = Part::kSum;
      return f;
    }
    if (size_t f = family_of("_count", false); f != std::string::npos) {
      *part = Part::kCount;
      return f;
    }
    // No family claims the name, so it starts an untyped one and the line counts as a plain value.
    FamilyNamed(name);
    return index_[name];
  }

  Error SampleLine() {
    std::string name;
    std::vector<Label> labels;
    // A line that opens with a brace leaves name empty for now; a quoted entry inside must supply
    // it.
    if (line_[at_] != '{') {
      std::string_view n = Name();
      if (n.empty()) return Fail("invalid metric name");
      name = std::string(n);
    }
    SkipBlank();
    if (!AtEnd() && line_[at_] == '{') {
      ++at_;
      while (true) {
        SkipBlank();
        if (AtEnd()) return Fail("unexpected end of label set");
        // Tested at the top of each round, which allows both an empty set and a trailing comma, as
        // in {a="2",}.
        if (line_[at_] == '}') {
          ++at_;
          break;
        }
        std::string label;
        bool quoted = false;
        if (line_[at_] == '"') {
          QV_ASSIGN_OR_RETURN(label, Quoted());
          quoted = true;
        } else {
          std::string_view n = Name();
          if (n.empty()) return Fail("invalid label name");
          label = std::string(n);
        }
        SkipBlank();
        // A quoted text followed by a comma or brace is the metric name if none is known yet. In
        // {"my.metric","a.b"="q"} the first text becomes the name and the second a label. With a
        // name before the braces, the same text would need an '='.
        if (quoted && name.empty() && !AtEnd() &&
            (line_[at_] == ',' || line_[at_] == '}')) {
          name = std::move(label);
        } else {
          if (AtEnd() || line_[at_] != '=') {
            return Fail(fmt::format("expected '=' after label name \"{}\"",
                                    label));
          }
          ++at_;
          SkipBlank();
          QV_ASSIGN_OR_RETURN(std::string value, Quoted());
          // A linear scan is enough, as kMaxLabels bounds the list.
          for (const Label& l : labels) {
            if (l.name == label) {
              return Fail(fmt::format("duplicate label name \"{}\"", label));
            }
          }
          // Checked before adding, so exactly kMaxLabels labels still fit.
          if (labels.size() >= kMaxLabels) return Fail("too many labels");
          labels.push_back(Label{std::move(label), std::move(value)});
        }
        SkipBlank();
        if (AtEnd()) return Fail("unexpected end of label set");
        // A comma is consumed here; a closing brace is left for the top of the loop.
        if (line_[at_] == ',') {
          ++at_;
        } else if (line_[at_] != '}') {
          return Fail("expected ',' or '}' in label set");
        }
      }
    }
    // Reached by a line such as {a="1"} 2, whose braces hold labels but no lone quoted text.
    if (name.empty()) return Fail("missing metric name");
    SkipBlank();
    if (AtEnd()) return Fail("expected a value");
    size_t start = at_;
    // Stopping at a carriage return keeps it out of the number on lines that end in CRLF.
    while (at_ < line_.size() && !Blank(line_[at_]) && line_[at_] != '\r') {
      ++at_;
    }
    double value = 0;
    if (!ReadFloat(line_.substr(start, at_ - start), &value)) {
      return Fail(fmt::format("expected float as value, got \"{}\"",
                              line_.substr(start, at_ - start)));
    }
    SkipBlank();
    std::optional<int64_t> ts;
    start = at_;
    while (at_ < line_.size() && !Blank(line_[at_]) && line_[at_] != '\r') {
      ++at_;
    }
    // An empty token means no timestamp, and ts stays unset rather than zero.
    if (at_ > start) {
      base::Result<int64_t> t =
          base::ParseInt(line_.substr(start, at_ - start));
      if (!t.ok()) {
        return Fail(fmt::format("expected integer as timestamp, got \"{}\"",
                                line_.substr(start, at_ - start)));
      }
      ts = *t;
    }
    while (at_ < line_.size() && (Blank(line_[at_]) || line_[at_] == '\r')) {
      ++at_;
    }
    // A third token ends up here, as in "x 1 2 3".
    if (!AtEnd()) return Fail("unexpected text after the sample");
    return Add(name, std::move(labels), value, ts);
  }

  Error Add(const std::string& name, std::vector<Label> labels, double value,
            std::optional<int64_t> ts) {
    Part part;
    // Resolve may add a family and move both vectors, so the references below are taken after it.
    const size_t fi = Resolve(name, &part);
    Family& f = families_[fi];
    FamilyState& st = states_[fi];
    // Plain families keep one sample per line, with no merging of repeated label sets.
    if (f.type != MetricType::kHistogram && f.type != MetricType::kSummary) {
      Sample s;
      s.labels = std::move(labels);
      s.value = value;
      s.timestamp_ms = ts;
      f.samples.push_back(std::move(s));
      return Error();
    }
    const bool histogram = f.type == MetricType::kHistogram;
    // The bound of a bucket line, the quantile of a summary value line.
    std::optional<double> bound;
    // Sum and count lines skip this step and need no special label.
    if (part == Part::kBucket || (!histogram && part == Part::kValue)) {
      const std::string_view special = histogram ? "le" : "quantile";
      for (size_t i = 0; i < labels.size(); ++i) {
        if (labels[i].name != special) continue;
        double b = 0;
        if (!ReadFloat(labels[i].value, &b)) {
          return Fail(fmt::format("expected float as value for '{}' label, "
                                  "got \"{}\"",
                                  special, labels[i].value));
        }
        bound = b;
        // Removed so that lines differing just in their bound build the same key and land in one
        // sample.
        labels.erase(labels.begin() + static_cast<std::ptrdiff_t>(i));
        break;
      }
      if (!bound) {
        return Fail(histogram ? "missing upper bound label 'le'"
                              : "missing label 'quantile'");
      }
    }
    // The separators are bytes that valid UTF-8 never contains, so a="bc" and ab="c" can't run
    // together into one key.
    std::string key;
    for (const Label& l : labels) {
      key += l.name;
      key.push_back('\xff');
      key += l.value;
      key.push_back('\xfe');
    }
    // Stores the position the new sample will take; for a known key emplace changes nothing and
    // returns the old position. A position survives growth of the samples vector, a pointer would
    // not.
    auto [it, fresh] = st.by_labels.emplace(std::move(key), f.samples.size());
    if (fresh) {
      f.samples.emplace_back();
      f.samples.back().labels = std::move(labels);
    }
    Sample& s = f.samples[it->second];
    // A later line with a timestamp replaces the earlier one; a line without leaves it alone.
    if (ts) s.timestamp_ms = ts;
    switch (part) {
      case Part::kSum:
        s.sum = value;
        break;
      case Part::kCount:
        s.count = value;
        break;
      case Part::kBucket:
        // Buckets stay in input order. The bound is set here, since a bucket line without one has
        // already failed.
        s.buckets.push_back(Bucket{*bound, value});
        break;
      case Part::kValue:
        if (bound) s.quantiles.push_back(Quantile{*bound, value});
        break;
    }
    return Error();
  }

  // line_ and the names read from it point into this text, so it must outlive the parser.
  const std::string_view text_;
  std::string_view line_;
  size_t at_ = 0;
  size_t line_no_ = 0;
  std::vector<Family> families_;
  std::vector<FamilyState> states_;
  std::unordered_map<std::string, size_t> index_;
};

}  // namespace

base::Result<std::vector<Family>> ParseText(std::string_view text) {
  // Input of exactly the limit is still parsed.
  if (text.size() > kMaxTextBytes) {
    return Error::New("text format parsing error: exposition over 32 MiB");
  }
  return Parser(text).Run();
}

std::string FormatBound(double v) {
  // NaN and the infinities are written out here, so FormatFloat gets finite values alone.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return base::FormatFloat(v, 'g', -1);
}

}  // namespace quorvane::protocol::prometheus
