// Fluent Forward frames as a peer sends them: bounded MessagePack values
// read one after another, each turned into points and an acknowledgement.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/base/io.h"
#include "src/source/kinds/fluent.h"
#include "src/source/msgpack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvane;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  base::StringReader r(input);
  source::MsgReader reader(r, size + 1);
  for (;;) {
    base::Result<source::MsgValue> v = reader.Value();
    if (!v.ok()) break;
    (void)source::MsgJson(*v);
    base::Result<source::kinds::FluentFrame> frame =
        source::kinds::FluentFramePoints(*v);
    if (frame.ok() && frame->chunk) (void)source::kinds::FluentAck(*frame->chunk);
  }
  return 0;
}
