#include "src/cmd/quorvane/version.h"

#include <fmt/format.h>

namespace quorvane::cmd::quorvane {
namespace {

// The platform names the build targets, spelt as release archives name them.
#if defined(__linux__)
constexpr std::string_view kOs = "linux";
#else
constexpr std::string_view kOs = "unknown";
#endif
#if defined(__x86_64__)
constexpr std::string_view kArch = "amd64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "arm64";
#else
constexpr std::string_view kArch = "unknown";
#endif

}  // namespace

std::string VersionLine(std::string_view commit, std::string_view built) {
  return fmt::format("{} {} ({}/{}, commit {}, built {})\n", kProductName,
                     kProductVersion, kOs, kArch, commit, built);
}

}  // namespace quorvane::cmd::quorvane
