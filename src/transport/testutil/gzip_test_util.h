#pragma once

// Reading back what the gzip helper and the senders compress.
//
// Thread-safety: pure function.

#include <string>

namespace quorvane::transport::testutil {

// The content of a single gzip stream, or "<error>" when it is not one.
std::string Gunzip(const std::string& gz);

}  // namespace quorvane::transport::testutil
