/*
 * Answers name lookups by binary search over one sorted array of pointers to files. Directories
 * have no records of their own: a directory exists while some file name starts with its prefix.
 * Find, IsDir and List therefore all depend on the order set up once by the constructor.
 */
#include "src/web/files.h"

#include <algorithm>

namespace quorvane::web {

Tree::Tree(std::span<const File> files) {
  sorted_.reserve(files.size());
  for (const File& f : files) sorted_.push_back(&f);
  std::sort(sorted_.begin(), sorted_.end(),
            [](const File* a, const File* b) { return a->name < b->name; });
}

const File* Tree::Find(std::string_view name) const {
  auto it = std::lower_bound(
      sorted_.begin(), sorted_.end(), name,
      [](const File* f, std::string_view n) { return f->name < n; });
  return it != sorted_.end() && (*it)->name == name ? *it : nullptr;
}

bool Tree::IsDir(std::string_view name) const {
  if (name.empty()) return true;
  std::string prefix(name);
  if (prefix.back() != '/') prefix += '/';
  auto it = std::lower_bound(
      sorted_.begin(), sorted_.end(), prefix,
      [](const File* f, const std::string& p) { return f->name < p; });
  return it != sorted_.end() && (*it)->name.starts_with(prefix);
}

std::vector<std::string> Tree::List(std::string_view dir) const {
  std::string prefix(dir);
  if (!prefix.empty() && prefix.back() != '/') prefix += '/';
  std::vector<std::string> out;
  auto it = std::lower_bound(
      sorted_.begin(), sorted_.end(), prefix,
      [](const File* f, const std::string& p) { return f->name < p; });
  for (; it != sorted_.end() && (*it)->name.starts_with(prefix); ++it) {
    std::string_view rest = (*it)->name.substr(prefix.size());
    // For assets, the name assets/icons/flow.svg leaves icons/flow.svg here, cut after the first
    // slash to icons/.
    const size_t slash = rest.find('/');
    std::string entry(
        slash == std::string_view::npos ? rest : rest.substr(0, slash + 1));
    // Names are sorted, so the files of one subdirectory come together.
    if (out.empty() || out.back() != entry) out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace quorvane::web
