#pragma once

// The read-only file tree of the console, compiled into the program: every
// file of dist/ under its name relative to dist/ ("index.html",
// "assets/app-1a2b3c4d.js"), plus a gzip twin ("<name>.gz") of every script
// and style sheet, made once when the program is built.
//
// Thread-safety: immutable after construction; read from any thread.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::web {

struct File {
  std::string_view name;  // relative, "/"-separated, no leading "/"
  std::string_view data;
  std::string_view etag;  // a quoted entity tag of the content
};

// Files looked up by name; directories are the prefixes of their names.
class Tree {
 public:
  // `files` must outlive the tree; their names need not be sorted.
  explicit Tree(std::span<const File> files);

  // The regular file of that name, or null.
  const File* Find(std::string_view name) const;
  // Whether `name` is a directory: "" (the root) or a prefix of some file
  // name ending at a "/".
  bool IsDir(std::string_view name) const;
  // The entries right below directory `dir` ("" for the root), sorted,
  // directories with a trailing "/".
  std::vector<std::string> List(std::string_view dir) const;

 private:
  std::vector<const File*> sorted_;
};

// The compiled-in tree of the console.
const Tree& Dist();

}  // namespace quorvane::web
