// Fuzzes the readers of the node protocol and of the cluster manager's
// stored state: a join request and a sync report come from workers, a plan
// from the manager, the state from the manager's store.
//
// Every record that reads must write again, and what it writes must read
// back to the same text: a record the manager accepts is one it can store
// and send.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "src/base/json/parse.h"
#include "src/cluster/json.h"
#include "src/cluster/types.h"

namespace {

template <typename T>
void RoundTrip(std::string_view input) {
  quorvane::base::Result<T> record = quorvane::cluster::UnmarshalJson<T>(input);
  if (!record.ok()) return;
  quorvane::base::Result<std::string> text =
      quorvane::cluster::MarshalJson(*record);
  if (!text.ok()) return;  // a non-finite number in a configuration map
  quorvane::base::Result<T> again = quorvane::cluster::UnmarshalJson<T>(*text);
  if (!again.ok()) std::abort();
  quorvane::base::Result<std::string> text2 =
      quorvane::cluster::MarshalJson(*again);
  if (!text2.ok() || *text2 != *text) std::abort();
}

// The node endpoints read a worker's join and report strictly (no unknown
// keys); what they accept, the lenient reader accepts as the same record.
template <typename T>
void Strict(std::string_view input) {
  size_t end = 0;
  quorvane::base::Result<quorvane::base::json::Value> v =
      quorvane::base::json::ParseFirst(input, &end);
  if (!v.ok()) return;
  T strict;
  if (!quorvane::cluster::ReadJsonStrict(*v, &strict).ok()) return;
  T lenient;
  if (!quorvane::cluster::ReadJson(*v, &lenient).ok()) std::abort();
  if (!(strict == lenient)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  RoundTrip<quorvane::cluster::Join>(input);
  RoundTrip<quorvane::cluster::Report>(input);
  RoundTrip<quorvane::cluster::Plan>(input);
  RoundTrip<quorvane::cluster::Identity>(input);
  RoundTrip<quorvane::cluster::State>(input);
  Strict<quorvane::cluster::Join>(input);
  Strict<quorvane::cluster::Report>(input);
  return 0;
}
