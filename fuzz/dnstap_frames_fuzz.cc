// Fuzzes the DNSTap receiver as a sender drives it: the input is all a
// sender writes on its connection (the Frame Streams handshake, data
// frames, STOP), read by the receiver with every frame parsed as a DNSTap
// message and written in the JSON mapping; the control frames it answers
// go nowhere.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/base/context.h"
#include "src/base/io.h"
#include "src/model/model.h"
#include "src/source/adapter.h"
#include "src/source/framestream.h"
#include "src/source/kinds/dnstap.h"

namespace {

class InputConn final : public quorvane::source::FsConn {
 public:
  explicit InputConn(std::string_view in) : r_(in) {}
  quorvane::base::Result<size_t> Read(char* buf, size_t n) override {
    return r_.Read(buf, n);
  }
  quorvane::base::Error Write(std::string_view) override {
    return quorvane::base::Error();
  }
  void SetTimeout(int) override {}

 private:
  quorvane::base::StringReader r_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvane;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)source::DecodeFsControl(input);
  source::Adapter a;
  a.flow.id = "f";
  a.flow.source.type = "dnstap";
  a.emit = [](const base::Context&, model::Batch) { return base::Error(); };
  InputConn conn(input);
  (void)source::kinds::DnstapServe(a, base::Context(), conn, 1000);
  return 0;
}
