// Golden scripts: every file of testdata/ is one case, a few sections each
// opened by a line "-- <name> --" (lines before the first are a comment):
//
//   category  the data category's name (default "logging")
//   <x>.p     a script of the set; "main.p" is the one that runs
//   in        the input point, one line of line protocol
//   out       the points after the run: the input point, prefixed
//             "dropped " when it is marked so, then each created point
//             prefixed "+ "
//   error     the compile error of main.p, or the run's error
//
// A case whose main.p fails to compile has no "in" and no "out".

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "src/lang/opt.h"
#include "src/lang/pelidra/pelidra.h"
#include "src/point/category.h"
#include "src/point/lp.h"
#include "src/ptinput/ptinput.h"
#include "src/testing/pelidra/builtins.h"
#include "src/testing/temp_dir.h"

namespace quorvane::lang::pelidra {
namespace {

namespace doubles = ::quorvane::testing::pelidra;

struct Golden {
  std::map<std::string, std::string, std::less<>> sections;
  ScriptContents scripts;
};

bool SectionHeader(std::string_view line, std::string* name) {
  if (line.size() < 7 || !line.starts_with("-- ") || !line.ends_with(" --")) {
    return false;
  }
  *name = std::string(line.substr(3, line.size() - 6));
  return true;
}

// Sections keep their lines' ends, but lose the last one.
Golden ParseGolden(std::string_view text) {
  Golden g;
  std::string* body = nullptr;
  std::string name;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view()
                                         : text.substr(end + 1);
    if (SectionHeader(line, &name)) {
      body = name.ends_with(".p") ? &g.scripts[name] : &g.sections[name];
      continue;
    }
    if (body == nullptr) continue;
    body->append(line).append("\n");
  }
  for (auto* m : {&g.sections, &g.scripts}) {
    for (auto& entry : *m) {
      if (entry.second.ends_with("\n")) entry.second.pop_back();
    }
  }
  return g;
}

std::string Line(ptinput::PlInputPt& pt) {
  return (pt.Dropped() ? "dropped " : "") + point::LineProto(*pt.Point());
}

// What the case shows: its out and error sections.
std::string Outcome(const Golden& g) {
  std::string out;
  const auto cat = g.sections.find("category");
  const point::Category category = point::CatString(
      cat == g.sections.end() ? std::string_view("logging") : cat->second);
  const LangOpt opts[] = {WithCat(category),
                          WithFn(doubles::Funcs(), doubles::Checks())};
  Scripts compiled = NewScripts(g.scripts, opts);
  const auto main = compiled.scripts.find("main.p");
  if (main == compiled.scripts.end()) {
    const auto err = compiled.errors.find("main.p");
    return "-- error --\n" +
           (err == compiled.errors.end() ? "no main.p" : err->second.Error());
  }
  const auto in = g.sections.find("in");
  if (in == g.sections.end()) return "-- error --\nno input point";
  auto points = point::ParseLPPoints(in->second);
  if (!points.ok() || points->size() != 1) {
    return "-- error --\nbad input point: " + points.error().message();
  }
  auto pt = ptinput::PtWrap(
      category, std::make_shared<point::Point>(std::move(points->front())));
  const ScriptError err = main->second->Run(pt.get(), nullptr, nullptr);
  out = "-- out --\n" + Line(*pt);
  for (const auto& sub : pt->GetSubPoint()) out += "\n+ " + Line(*sub);
  if (!err.ok()) out += "\n-- error --\n" + err.Error();
  return out;
}

std::string Want(const Golden& g) {
  std::string want;
  for (const char* name : {"out", "error"}) {
    const auto it = g.sections.find(name);
    if (it == g.sections.end()) continue;
    if (!want.empty()) want += "\n";
    want += std::string("-- ") + name + " --\n" + it->second;
  }
  return want;
}

TEST(GoldenTest, Scripts) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (const auto& entry :
       std::filesystem::directory_iterator(QV_GOLDEN_DIR, ec)) {
    if (entry.path().extension() == ".txt") files.push_back(entry.path());
  }
  ASSERT_FALSE(ec) << QV_GOLDEN_DIR << ": " << ec.message();
  ASSERT_GE(files.size(), 10u);
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    SCOPED_TRACE(file.filename().string());
    const Golden g = ParseGolden(testing::ReadAll(file.string()));
    ASSERT_TRUE(g.scripts.contains("main.p"));
    EXPECT_EQ(Outcome(g), Want(g));
  }
}

}  // namespace
}  // namespace quorvane::lang::pelidra
