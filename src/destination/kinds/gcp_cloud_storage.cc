#include "src/destination/kinds/gcp_cloud_storage.h"

#include "src/destination/checks.h"

namespace quorvane::destination::kinds::gcp_cloud_storage {

base::Error Check(const model::Destination& d) {
  QV_RETURN_IF_ERROR(CheckCloudEndpoint(d.config));
  return CheckCloudCredentials(d.config);
}

}  // namespace quorvane::destination::kinds::gcp_cloud_storage
