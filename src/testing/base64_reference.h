#pragma once

// A plain standard-base64 decoder, one symbol at a time, against which the
// tests and the fuzz target check base::Base64Decode and its fast paths.

#include <string>
#include <string_view>

#include "src/base/result.h"

namespace quorvane::testing {

// Padded standard base64 with '\r' and '\n' skipped anywhere; errors read
// "illegal base64 data at input byte N" with N the offset of the fault.
base::Result<std::string> ReferenceBase64Decode(std::string_view text);

}  // namespace quorvane::testing
