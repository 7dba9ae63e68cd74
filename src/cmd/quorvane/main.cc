// The `quorvane` program: runs the packages' start-up (startup.h), reads
// the command line, prints the version or the option list, or runs the
// process (entry.h) and turns its result into the exit status: 0 after a
// clean stop, 1 after a start-up or listener error (logged as "Tarnlet
// stopped"), 2 for a bad command line.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/log.h"
#include "src/cmd/quorvane/entry.h"
#include "src/cmd/quorvane/options.h"
#include "src/cmd/quorvane/signals.h"
#include "src/cmd/quorvane/startup/startup.h"
#include "src/cmd/quorvane/version.h"

// Stamped in by the build (cmake/build_info.cmake).
extern const char kBuildCommit[];
extern const char kBuildTime[];

namespace {

namespace entry = ::quorvane::cmd::quorvane;

void Print(std::FILE* f, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

// Where a fault no boundary handles ends up, on whichever thread: it is
// logged as the bug it is before the process aborts, so the log says why.
[[noreturn]] void OnTerminate() {
  std::string fault = "terminate without an exception";
  if (std::exception_ptr e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      fault = ex.what();
    } catch (...) {
      fault = "unknown fault";
    }
  }
  quorvane::base::DefaultLogger().Error("internal fault",
                                        {{"fault", std::string_view(fault)}});
  std::abort();
}

}  // namespace

int main(int argc, char** argv) {
  std::set_terminate(OnTerminate);
  // Before any thread exists, so that only the signal thread sees them.
  entry::BlockStopSignals();
  // The packages' start-up, before anything else runs.
  if (const quorvane::base::Error err = entry::startup::Init(); !err.ok()) {
    quorvane::base::DefaultLogger().Error("Tarnlet stopped", {{"error", err}});
    return 1;
  }

  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  entry::ParsedOptions parsed = entry::ParseOptions(args);
  switch (parsed.outcome) {
    case entry::ParsedOptions::Outcome::kHelp:
      Print(stdout, entry::Usage());
      return 0;
    case entry::ParsedOptions::Outcome::kError:
      Print(stderr, parsed.error + "\n" + entry::Usage());
      return 2;
    case entry::ParsedOptions::Outcome::kRun:
      break;
  }
  if (parsed.options.version) {
    Print(stdout, entry::VersionLine(kBuildCommit, kBuildTime));
    return 0;
  }

  entry::Environment env;
  if (parsed.options.role == "server") {
    if (const char* p = std::getenv("QUORVANE_ADMIN_PASSWORD")) {
      env.admin_password = p;
    }
  }
  const quorvane::base::Error err = entry::Run(parsed.options, env);
  if (!err.ok()) {
    quorvane::base::DefaultLogger().Error("Tarnlet stopped", {{"error", err}});
    return 1;
  }
  return 0;
}
