#pragma once

// The npm azurite emulator (test/peers/azurite) on a free loopback port with
// its own data folder, for tests and benchmarks; and the development
// account's well-known name and key.
//
// Thread-safety: owned by one test thread.

#include <memory>
#include <string>
#include <string_view>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/testing/process.h"

namespace quorvane::azure::testutil {

inline constexpr std::string_view kAccount = "devstoreaccount1";
inline constexpr std::string_view kAccountKey =
    "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/"
    "K1SZFPTOtr/KBHBeksoGMGw==";

class Azurite {
 public:
  // Null (with `*why` set) when the emulator is not installed or does not
  // come up.
  static std::unique_ptr<Azurite> Start(std::string* why);
  ~Azurite();

  // "http://127.0.0.1:<port>/devstoreaccount1"
  std::string ServiceURL() const;
  // Creates `container` with the development key.
  base::Error CreateContainer(std::string_view container) const;

 private:
  Azurite() = default;
  int port_ = 0;
  std::string dir_;
  std::unique_ptr<testing::Process> process_;
};

}  // namespace quorvane::azure::testutil
