#pragma once

// The multi-pattern filter: an interface for a batch matching engine that
// tells cheaply whether a line may match any of a set of expressions. The
// only backend is a disabled stub that accepts every line; a real engine
// would live beside it (src/grok/backend) and change no result, only speed.
//
// Thread-safety: filters are immutable after compilation; `MatchString` may
// be called from any number of threads at once.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/error.h"
#include "src/base/result.h"

namespace quorvane::grok::filter {

class Filter {
 public:
  virtual ~Filter() = default;
  // The backend's name.
  virtual std::string_view Backend() const = 0;
  // Releases the backend.
  virtual base::Error Close() = 0;
  // False only when no expression of the set can match `line`.
  virtual bool MatchString(std::string_view line) const = 0;
};

// The stub backend: accepts every line.
class NoOpMultiPatternFilter final : public Filter {
 public:
  std::string_view Backend() const override { return "hyperscan-disabled"; }
  base::Error Close() override { return {}; }
  bool MatchString(std::string_view) const override { return true; }
};

// The filter for a list of expressions; with the stub it never fails.
base::Result<std::shared_ptr<Filter>> CompileMultiPatternFilter(
    const std::vector<std::string>& expressions);

}  // namespace quorvane::grok::filter
