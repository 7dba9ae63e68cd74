#pragma once

// A bounded streaming MessagePack reader: arrays and maps of at most
// kMaxMsgItems entries, nesting of at most kMaxMsgDepth levels below the
// top value, and every declared length checked against the bytes left in
// the reader's budget before anything is allocated for it.
//
// Thread-safety: a MsgReader belongs to one thread; values are plain data.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "src/base/error.h"
#include "src/base/io.h"
#include "src/base/result.h"

namespace quorvane::source {

inline constexpr size_t kMaxMsgItems = 10000;
inline constexpr int kMaxMsgDepth = 64;

inline constexpr base::ErrorSentinel ErrMsgDepth{
    "MessagePack 数据嵌套超过 64 层"};
inline constexpr base::ErrorSentinel ErrMsgArray{
    "MessagePack 数组长度无效或超过 10000"};
inline constexpr base::ErrorSentinel ErrMsgMap{
    "MessagePack 映射长度无效或超过 10000"};
inline constexpr base::ErrorSentinel ErrEventTimeLength{"EventTime 长度错误"};
// A frame that needs more bytes than its budget.
inline constexpr base::ErrorSentinel ErrMsgBudget{
    "MessagePack 数据超过读取上限"};

// Fluent's EventTime, extension type 0.
struct EventTime {
  uint32_t sec = 0;
  uint32_t nsec = 0;
  // The 8 bytes of the extension: seconds then nanoseconds, big-endian.
  std::string Marshal() const;
  static base::Result<EventTime> Unmarshal(std::string_view data);
};

// The standard timestamp extension, type -1.
struct MsgTimestamp {
  int64_t sec = 0;
  uint32_t nsec = 0;
};

struct MsgBinary {
  std::string data;
};

// Another extension type, kept as it came.
struct MsgExt {
  int8_t type = 0;
  std::string data;
};

// The containers are declared ahead and defined after MsgValue, so the
// variant never instantiates a container of an incomplete value.
struct MsgValue;
struct MsgList;
struct MsgStrMap;
struct MsgUintMap;

struct MsgValue {
  std::variant<std::monostate, bool, int64_t, uint64_t, float, double,
               std::string, MsgBinary, EventTime, MsgTimestamp, MsgExt,
               std::shared_ptr<MsgList>, std::shared_ptr<MsgStrMap>,
               std::shared_ptr<MsgUintMap>>
      v;

  const MsgList* list() const;
  const MsgStrMap* str_map() const;
  const std::string* str() const;
  const MsgBinary* bin() const;
};

struct MsgList : std::vector<MsgValue> {
  using std::vector<MsgValue>::vector;
};
struct MsgStrMap : std::map<std::string, MsgValue, std::less<>> {
  using std::map<std::string, MsgValue, std::less<>>::map;
};
struct MsgUintMap : std::map<uint64_t, MsgValue> {
  using std::map<uint64_t, MsgValue>::map;
};

enum class MsgKeys { kString, kUnsigned };

class MsgReader {
 public:
  // Reads at most `budget` bytes of `r` (Renew sets a new budget).
  MsgReader(base::Reader& r, size_t budget) : r_(r), left_(budget) {}
  MsgReader(const MsgReader&) = delete;
  MsgReader& operator=(const MsgReader&) = delete;

  void Renew(size_t budget) { left_ = budget; }

  // One value; base::ErrEOF when the input ends cleanly before it.
  base::Result<MsgValue> Value(int depth = 0, MsgKeys keys = MsgKeys::kString);

 private:
  base::Error Need(size_t n);
  base::Result<uint8_t> Byte();
  base::Result<uint64_t> Uint(size_t n);
  base::Result<std::string> Bytes(size_t n);
  base::Result<size_t> Length(uint8_t code, size_t fix_base, uint8_t c16,
                              uint8_t c32, const base::Error& err);
  base::Result<MsgValue> Ext(size_t n);

  base::Reader& r_;
  size_t left_;
  char buf_[4096];
  size_t start_ = 0;
  size_t end_ = 0;
};

// The value as JSON text: binary strings in base64, maps with sorted
// keys, event times and timestamps as their seconds.
base::Result<std::string> MsgJson(const MsgValue& v);

}  // namespace quorvane::source
