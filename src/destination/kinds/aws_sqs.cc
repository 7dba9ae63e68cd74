#include "src/destination/kinds/aws_sqs.h"

#include "src/kind/config.h"

namespace quorvane::destination::kinds::aws_sqs {

// SQS bodies are text.
base::Error Check(const model::Destination& d) {
  if (kind::String(d.config, "encoding") == "protobuf") {
    return base::Error::New("SQS 不支持二进制 protobuf；请选择文本编码");
  }
  return base::Error();
}

}  // namespace quorvane::destination::kinds::aws_sqs
