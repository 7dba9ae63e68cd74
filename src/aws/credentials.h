#pragma once

// The default AWS credential chain of a worker host. It searches, in order:
//   1. the environment: AWS_ACCESS_KEY_ID with AWS_SECRET_ACCESS_KEY (and
//      AWS_SESSION_TOKEN when set);
//   2. the shared credentials file: AWS_SHARED_CREDENTIALS_FILE, else
//      $HOME/.aws/credentials, section AWS_PROFILE (else "default"), keys
//      aws_access_key_id, aws_secret_access_key, aws_session_token.
// Instance and container metadata endpoints are not asked: they sit off
// this machine, and a worker that needs them is given keys instead.
//
// Thread-safety: the returned source may be called from any thread.

#include <functional>
#include <string>

#include "src/aws/client.h"
#include "src/base/env.h"

namespace quorvane::aws {

using Getenv = std::function<std::string(const std::string&)>;

// The chain over `getenv` and `env`'s files (nullptr: the process's). Its
// error when nothing is found: "no AWS credentials in the environment or
// the shared credentials file".
CredentialSource DefaultChain(Getenv getenv, base::Env* env = nullptr);

// The credentials of `profile` in the text of a shared credentials file.
// Exposed for the tests.
base::Result<Credentials> ProfileCredentials(std::string_view text,
                                             std::string_view profile);

}  // namespace quorvane::aws
