/*
 * Climbs from the working directory to the nearest fuzz/corpus folder and returns the content of
 * the target's regular files, sorted by path.
 */
#include "src/testing/corpus.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace quorvane::testing {

namespace fs = std::filesystem;

std::vector<std::string> FuzzCorpus(std::string_view target) {
  std::error_code ec;
  fs::path dir;
  for (fs::path d = fs::current_path(ec); !ec && !d.empty();
       d = d.parent_path()) {
    // A folder that is not there sets its own error, which must not end
    // the climb.
    std::error_code absent;
    if (fs::is_directory(d / "fuzz" / "corpus", absent)) {
      dir = d / "fuzz" / "corpus" / std::string(target);
      break;
    }
    // The root is its own parent, so the climb would never end without this stop.
    if (d == d.parent_path()) break;
  }
  std::vector<fs::path> files;
  if (!dir.empty()) {
    // With ec passed, a missing target folder yields no entries instead of an exception.
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      if (e.is_regular_file()) files.push_back(e.path());
    }
  }
  // Directory iteration has no specified order.
  std::sort(files.begin(), files.end());
  std::vector<std::string> out;
  for (const fs::path& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    out.push_back(ss.str());
  }
  return out;
}

}  // namespace quorvane::testing
