#include "src/base/clock.h"

namespace quorvane::base {

namespace {

class RealClock final : public Clock {
 public:
  WallTime WallNow() const override { return std::chrono::system_clock::now(); }
  MonoTime MonoNow() const override { return std::chrono::steady_clock::now(); }
  Error SleepUntil(const Context& ctx, MonoTime until) const override {
    if (ctx.WaitUntil(until)) return ctx.Err();
    return Error();
  }
};

}  // namespace

const Clock& SystemClock() {
  static const RealClock clock;
  return clock;
}

}  // namespace quorvane::base
