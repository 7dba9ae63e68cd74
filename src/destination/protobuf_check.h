#pragma once

// A wire-level check of protobuf bytes against a message type of the point
// schema, for bodies that a sender forwards without decoding them.
//
// Declared fields must use the wire type of their kind and declared message
// fields are checked against their own type; every other field is skipped
// as the wire format says. Nothing is recursive: nested messages and groups
// are walked with explicit stacks, groups up to kMaxGroupDepth deep.
//
// Thread-safety: pure function.

#include <string_view>

#include "src/base/error.h"
#include "src/point/point_pb.h"

namespace quorvane::destination {

inline constexpr base::ErrorSentinel ErrProtobufTag{"invalid protobuf tag"};
inline constexpr base::ErrorSentinel ErrProtobufFieldType{
    "invalid protobuf field type"};
inline constexpr base::ErrorSentinel ErrProtobufMessageLength{
    "invalid protobuf message length"};
inline constexpr base::ErrorSentinel ErrProtobufFieldValue{
    "invalid protobuf field value"};

// The deepest nesting of groups inside a skipped field.
inline constexpr int kMaxGroupDepth = 10000;

// Empty when `data` is a well-formed encoding of `type`: a malformed tag or
// a stray end-group (ErrProtobufTag), a declared field with another wire
// type (ErrProtobufFieldType), a declared message whose length does not fit
// (ErrProtobufMessageLength), a value cut short or malformed, a group that
// does not close or nests too deep (ErrProtobufFieldValue).
base::Error ValidatePointProtobuf(std::string_view data,
                                  const point::MessageDescriptor& type);

}  // namespace quorvane::destination
