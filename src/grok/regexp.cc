#include "src/grok/regexp.h"

#include <re2/re2.h>

#include <algorithm>
#include <utility>

#include "src/base/mutex.h"
#include "src/base/strconv.h"
#include "src/base/utf8.h"

namespace quorvane::grok {

namespace {

re2::RE2::Options EngineOptions() {
  re2::RE2::Options o;  // UTF-8, Perl classes, \b, non-greedy, one line.
  o.set_log_errors(false);
  return o;
}

}  // namespace

base::Result<std::unique_ptr<Regexp>> Regexp::Compile(std::string_view text) {
  std::unique_ptr<Regexp> r(new Regexp);
  r->text_ = std::string(text);
  r->re_ = std::make_unique<re2::RE2>(
      re2::StringPiece(r->text_.data(), r->text_.size()), EngineOptions());
  if (!r->re_->ok()) return base::Error::New(r->re_->error());
  const int groups = r->re_->NumberOfCapturingGroups();
  r->group_names_.assign(static_cast<size_t>(groups) + 1, std::string());
  for (const auto& [index, name] : r->re_->CapturingGroupNames()) {
    if (index > 0 && index <= groups) {
      r->group_names_[static_cast<size_t>(index)] = name;
    }
  }
  return r;
}

Regexp::~Regexp() = default;

int Regexp::ProgramSize() const { return re_->ProgramSize(); }

namespace {

// An empty view may have no data; the engine then reports groups that took
// part as if they had not, so it is given a real empty text instead.
std::string_view NonNull(std::string_view text) {
  return text.data() == nullptr ? std::string_view("", 0) : text;
}

}  // namespace

bool Regexp::Matches(std::string_view text) const {
  text = NonNull(text);
  return re_->Match(re2::StringPiece(text.data(), text.size()), 0, text.size(),
                    re2::RE2::UNANCHORED, nullptr, 0);
}

bool Regexp::Match(std::string_view text, int ngroups, int* pos) const {
  text = NonNull(text);
  constexpr int kInline = 32;
  re2::StringPiece inline_groups[kInline];
  std::vector<re2::StringPiece> heap_groups;
  re2::StringPiece* groups = inline_groups;
  if (ngroups > kInline) {
    heap_groups.resize(static_cast<size_t>(ngroups));
    groups = heap_groups.data();
  }
  const re2::StringPiece subject(text.data(), text.size());
  if (!re_->Match(subject, 0, text.size(), re2::RE2::UNANCHORED, groups,
                  ngroups)) {
    return false;
  }
  for (int g = 0; g < ngroups; ++g) {
    if (groups[g].data() == nullptr) {
      pos[2 * g] = pos[2 * g + 1] = -1;
    } else {
      pos[2 * g] = static_cast<int>(groups[g].data() - text.data());
      pos[2 * g + 1] = pos[2 * g] + static_cast<int>(groups[g].size());
    }
  }
  return true;
}

MatchSubject::MatchSubject(std::string_view line) : text_(NonNull(line)) {
  if (base::ValidUTF8(line)) return;
  repaired_.reserve(line.size() + 16);
  line_pos_.reserve(line.size() + 17);
  size_t i = 0;
  while (i < line.size()) {
    const base::DecodedRune d = base::DecodeRune(line.substr(i));
    if (d.rune == base::kRuneError && d.width == 1) {
      // One character in place of the byte; a group boundary inside it
      // maps to the byte's end.
      repaired_.append("\xEF\xBF\xBD");
      line_pos_.push_back(static_cast<int>(i));
      line_pos_.push_back(static_cast<int>(i + 1));
      line_pos_.push_back(static_cast<int>(i + 1));
    } else {
      repaired_.append(line.substr(i, d.width));
      for (size_t k = 0; k < d.width; ++k) {
        line_pos_.push_back(static_cast<int>(i + k));
      }
    }
    i += d.width;
  }
  line_pos_.push_back(static_cast<int>(line.size()));
  text_ = repaired_;
}

std::shared_ptr<const RegexpFilter> BuildRegexpFilter(std::string_view text,
                                                      const RegexpTree* tree,
                                                      const Regexp& full) {
  if (tree == nullptr || tree->root() == nullptr) return nullptr;
  const size_t captures = CountCaptures(tree->root());
  if (captures < 3) return nullptr;
  std::string copy = CaptureFreeText(text, *tree);
  if (copy.empty() || copy == text) return nullptr;
  base::Result<std::unique_ptr<Regexp>> re = Regexp::Compile(copy);
  if (!re.ok()) return nullptr;
  if (full.ProgramSize() - (*re)->ProgramSize() < 2) return nullptr;
  auto filter = std::make_shared<RegexpFilter>();
  filter->re = std::move(*re);
  filter->expr = std::move(copy);
  filter->capture_count = static_cast<int>(captures);
  return filter;
}

std::shared_ptr<const RegexpFilter> BuildRegexpFilter(std::string_view text) {
  base::Result<std::unique_ptr<Regexp>> full = Regexp::Compile(text);
  if (!full.ok()) return nullptr;
  base::Result<RegexpTree> tree = ParseSimplifiedRegexp(text);
  if (!tree.ok()) return nullptr;
  return BuildRegexpFilter(text, &*tree, **full);
}

namespace {

// Whether the reader saw the groups the engine compiled, with their names,
// so that the backtracking finder reports the engine's group numbers.
bool SameGroups(std::string_view text, const RegexpTree& tree,
                const std::vector<std::string>& group_names) {
  const std::vector<CaptureOpening>& opens = tree.capture_openings();
  if (opens.size() + 1 != group_names.size()) return false;
  for (size_t i = 0; i < opens.size(); ++i) {
    const std::string_view opener = text.substr(opens[i].pos, opens[i].len);
    const std::string_view name = opener.size() > 5
                                      ? opener.substr(4, opener.size() - 5)
                                      : std::string_view();
    if (name != group_names[i + 1]) return false;
  }
  return true;
}

base::Result<CompiledRegexpMetaRef> BuildMeta(std::string_view text) {
  base::Result<std::unique_ptr<Regexp>> re = Regexp::Compile(text);
  if (!re.ok()) return re.error();
  base::Result<std::shared_ptr<filter::Filter>> multi =
      filter::CompileMultiPatternFilter({std::string(text)});
  if (!multi.ok()) return multi.error();

  auto meta = std::make_shared<CompiledRegexpMeta>();
  SubMatchNames& names = meta->sub_match_names;
  const std::vector<std::string>& group_names = (*re)->GroupNames();
  names.subexp_count = static_cast<int>(group_names.size());
  std::map<std::string_view, std::vector<int>> groups_by_name;
  for (size_t g = 1; g < group_names.size(); ++g) {
    if (group_names[g].empty()) continue;
    names.name.push_back(group_names[g]);
    names.subexp_index.push_back(static_cast<int>(g));
    groups_by_name[group_names[g]].push_back(static_cast<int>(g));
    meta->name_index.try_emplace(group_names[g],
                                 static_cast<int>(names.name.size()) - 1);
    names.report_groups = static_cast<int>(g) + 1;
  }
  for (const std::string& name : names.name) {
    names.name_groups.push_back(groups_by_name[name]);
  }

  base::Result<RegexpTree> tree = ParseSimplifiedRegexp(text);
  const RegexpTree* tree_ptr = tree.ok() ? &*tree : nullptr;
  meta->filter = BuildRegexpFilter(text, tree_ptr, **re);
  meta->prefilter = BuildRegexpPrefilter(text, tree_ptr);
  if (tree_ptr != nullptr && SameGroups(text, *tree_ptr, group_names)) {
    meta->backtrack = Backtracker::Build(*tree_ptr, names.report_groups);
  }
  meta->re = std::move(*re);
  meta->multi_filter = std::move(*multi);
  return CompiledRegexpMetaRef(std::move(meta));
}

// The process-wide cache: entries are immutable and shared, so a reader
// keeps its entry alive without holding the lock. Entries that no compiled
// expression holds any more are dropped whenever the map has doubled since
// the last sweep, so a process whose scripts keep changing does not keep
// every expression it ever compiled.
class MetaCache {
 public:
  CompiledRegexpMetaRef Find(std::string_view text) const QV_EXCLUDES(mu_) {
    base::ReaderLock lock(&mu_);
    auto it = map_.find(text);
    return it == map_.end() ? nullptr : it->second;
  }

  // Stores `meta` unless an entry exists; returns the stored entry.
  CompiledRegexpMetaRef Store(std::string_view text, CompiledRegexpMetaRef meta)
      QV_EXCLUDES(mu_) {
    base::WriterLock lock(&mu_);
    auto [it, inserted] = map_.try_emplace(std::string(text), std::move(meta));
    CompiledRegexpMetaRef stored = it->second;
    if (inserted && map_.size() >= sweep_at_) Sweep();
    return stored;
  }

  size_t Size() const QV_EXCLUDES(mu_) {
    base::ReaderLock lock(&mu_);
    return map_.size();
  }

 private:
  static constexpr size_t kMinSweep = 1024;

  void Sweep() QV_REQUIRES(mu_) {
    // References are only taken under the lock, which this thread holds
    // exclusively: an entry held by the map alone stays unheld.
    std::erase_if(
        map_, [](const auto& entry) { return entry.second.use_count() == 1; });
    sweep_at_ = std::max(kMinSweep, 2 * map_.size());
  }

  mutable base::WriterPreferringMutex mu_;
  std::map<std::string, CompiledRegexpMetaRef, std::less<>> map_
      QV_GUARDED_BY(mu_);
  size_t sweep_at_ QV_GUARDED_BY(mu_) = kMinSweep;
};

MetaCache& Cache() {
  // Leaked on purpose: compiled expressions may be used by threads that
  // outlive static destruction.
  static MetaCache* cache = new MetaCache;
  return *cache;
}

}  // namespace

base::Result<CompiledRegexpMetaRef> LoadCompiledRegexpMeta(
    std::string_view text) {
  if (CompiledRegexpMetaRef hit = Cache().Find(text)) return hit;
  // Compiled outside the lock: two threads may both compile a text, and
  // both then use the entry stored first.
  base::Result<CompiledRegexpMetaRef> built = BuildMeta(text);
  if (!built.ok()) return built.error();
  return Cache().Store(text, std::move(*built));
}

size_t CompiledRegexpCacheSize() { return Cache().Size(); }

}  // namespace quorvane::grok
