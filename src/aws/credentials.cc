/*
 * Finds AWS keys by asking the environment first and the shared credentials file second.
 * DefaultChain does no lookup itself: it returns a closure that repeats the search on each call,
 * so changed variables or an edited file are seen by the next call. ProfileCredentials is the
 * parsing step that the closure runs on the file's text.
 */
#include "src/aws/credentials.h"

#include <utility>

#include "src/base/strings.h"

namespace quorvane::aws {

base::Result<Credentials> ProfileCredentials(std::string_view text,
                                             std::string_view profile) {
  Credentials creds;
  bool in_profile = false;
  for (std::string_view line : base::Split(text, '\n')) {
    line = base::TrimSpace(line);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    // A match has at least two characters, so size() - 2 cannot wrap; "[]" gives an empty name.
    if (line.front() == '[' && line.back() == ']') {
      in_profile = base::TrimSpace(line.substr(1, line.size() - 2)) == profile;
      continue;
    }
    if (!in_profile) continue;
    // Splitting at the first '=' keeps later ones in the value: "aws_session_token = ab==" yields
    // "ab==".
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = base::TrimSpace(line.substr(0, eq));
    std::string value(base::TrimSpace(line.substr(eq + 1)));
    if (key == "aws_access_key_id") creds.access_key_id = std::move(value);
    if (key == "aws_secret_access_key") {
      creds.secret_access_key = std::move(value);
    }
    if (key == "aws_session_token") creds.session_token = std::move(value);
  }
  if (creds.access_key_id.empty() || creds.secret_access_key.empty()) {
    return base::Error::New("no AWS keys in the shared credentials profile");
  }
  return creds;
}

CredentialSource DefaultChain(Getenv getenv, base::Env* env) {
  if (env == nullptr) env = base::Env::Default();
  return [getenv = std::move(getenv),
          env](const base::Context&) -> base::Result<Credentials> {
    Credentials creds{getenv("AWS_ACCESS_KEY_ID"),
                      getenv("AWS_SECRET_ACCESS_KEY"),
                      getenv("AWS_SESSION_TOKEN")};
    // A half-set pair is passed over whole, token included, so keys from the two sources are never
    // mixed.
    if (!creds.access_key_id.empty() && !creds.secret_access_key.empty()) {
      return creds;
    }
    std::string path = getenv("AWS_SHARED_CREDENTIALS_FILE");
    if (path.empty() && !getenv("HOME").empty()) {
      path = getenv("HOME") + "/.aws/credentials";
    }
    std::string profile = getenv("AWS_PROFILE");
    if (profile.empty()) profile = "default";
    if (!path.empty()) {
      base::Result<std::string> text = env->ReadFile(path);
      if (text.ok()) {
        base::Result<Credentials> found =
            ProfileCredentials(text.value(), profile);
        // A profile without keys is not reported by itself; it ends in the general error below, as
        // an unreadable file does.
        if (found.ok()) return found;
      }
    }
    return base::Error::New(
        "no AWS credentials in the environment or the shared credentials "
        "file");
  };
}

}  // namespace quorvane::aws
