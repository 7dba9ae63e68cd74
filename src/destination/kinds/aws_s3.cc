// AWS S3. Its send comes with its family; until then the row's null hook
// answers "not built yet" (kind.h).

#include "src/destination/kinds/aws_s3.h"
