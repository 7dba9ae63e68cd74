// Splunk HEC. Its send comes with its family; until then the row's null hook
// answers "not built yet" (kind.h).

#include "src/destination/kinds/splunk_hec.h"
