// Fuzzes the SQL obfuscator: any statement ends masked or refused, within
// the sanitizers' bounds; the output never grows beyond the input and,
// where no name is quoted, no quote survives it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "src/base/result.h"
#include "src/ptinput/funcs/sql_obfuscate.h"

namespace {

constexpr size_t kMaxInput = 64 << 10;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  const std::string_view sql(reinterpret_cast<const char*>(data), size);
  quorvane::base::Result<std::string> out =
      quorvane::ptinput::funcs::ObfuscateSQL(sql);
  if (!out.ok()) return 0;
  if (out->size() > sql.size()) __builtin_trap();
  // A quote may stand inside a quoted name, which stays.
  if (sql.find_first_of("\"`") == std::string_view::npos &&
      out->find('\'') != std::string::npos) {
    __builtin_trap();
  }
  return 0;
}
