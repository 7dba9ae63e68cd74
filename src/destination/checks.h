#pragma once

// Checks that several kinds' validation hooks share (kind.h), each with its
// fixed text.
//
// Thread-safety: pure functions.

#include <string>
#include <string_view>

#include "src/base/error.h"
#include "src/base/json/value.h"
#include "src/model/model.h"

namespace quorvane::destination {

// The record's value when set, else the configuration's string.
std::string_view RecordOrSetting(const std::string& own,
                                 const base::json::Value& config,
                                 std::string_view key);

// "host:port" as the dialers split it; either part may be empty.
bool HostPort(std::string_view s);

// A letter or '_', then letters, digits and '_'.
bool Identifier(std::string_view s);

// Every dotted part of the "table" setting an identifier.
base::Error CheckTableName(const base::json::Value& config);

// A cloud "endpoint" setting carries no query and no fragment.
base::Error CheckCloudEndpoint(const base::json::Value& config);

// A "credentials_json" setting, when set, is JSON.
base::Error CheckCloudCredentials(const base::json::Value& config);

// The rules of the gRPC kinds: the address, the token, TLS, the receive
// limit and the call metadata, in this order.
base::Error ValidateGRPC(const model::Destination& d);

}  // namespace quorvane::destination
