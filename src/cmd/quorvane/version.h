#pragma once

// The product version and the line `-version` prints.

#include <string>
#include <string_view>

namespace quorvane::cmd::quorvane {

inline constexpr std::string_view kProductName = "Tarnlet";
inline constexpr std::string_view kProductVersion = "0.1.4";

// "Tarnlet 0.1.4 (linux/amd64, commit <commit>, built <time>)" and a line
// feed; the operating system and the processor architecture are those the
// program was built for, the commit and the build time what the build
// stamped in.
std::string VersionLine(std::string_view commit, std::string_view built);

}  // namespace quorvane::cmd::quorvane
