#pragma once

// user_agent()'s parser: a browser's User-Agent text taken apart into what
// scripts record of it. One pass over products ("Name/1.2") and comments
// ("(a; b; c)"), then fixed tables; linear in the text, of which only the
// first kMaxUserAgent bytes are read.
//
// Thread-safety: pure function.

#include <string>
#include <string_view>

namespace quorvane::ptinput::funcs {

inline constexpr size_t kMaxUserAgent = 8 << 10;

struct UserAgentInfo {
  bool is_mobile = false;
  bool is_bot = false;
  std::string os;
  std::string browser;
  std::string browser_ver;
  std::string engine;
  std::string engine_ver;
  // The platform token of the first comment ("Windows", "Macintosh",
  // "X11", "Linux", "iPhone", ...).
  std::string platform;
};

UserAgentInfo ParseUserAgent(std::string_view text);

}  // namespace quorvane::ptinput::funcs
