#pragma once

// The seed inputs of a fuzz target (fuzz/corpus/<target>), for tests that
// run the same inputs through the code under test.
//
// Thread-safety: safe from any thread.

#include <string>
#include <string_view>
#include <vector>

namespace quorvane::testing {

// The files of fuzz/corpus/<target> in name order, each whole (a target's
// mode byte, where it has one, included). The checkout is found from the
// working directory up; empty when there is none.
std::vector<std::string> FuzzCorpus(std::string_view target);

}  // namespace quorvane::testing
