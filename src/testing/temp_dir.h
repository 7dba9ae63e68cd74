#pragma once

// Temporary directories and whole-file helpers for tests.
//
// Thread-safety: a TempDir is owned by one test; the free functions are
// safe from any thread.

#include <string>
#include <string_view>

namespace quorvane::testing {

// A fresh directory under the system's temporary folder, removed with
// everything in it when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // `path()` + "/" + `name`.
  std::string Join(std::string_view name) const;

 private:
  std::string path_;
};

// The whole content of a file; empty when it cannot be read.
std::string ReadAll(const std::string& path);
// Replaces a file's content (creating it when absent).
void WriteAll(const std::string& path, std::string_view data);
// The permission bits of a file or directory (0 when it cannot be read).
unsigned Mode(const std::string& path);

}  // namespace quorvane::testing
