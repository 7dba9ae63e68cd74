// The kind is its row so far: until its decoder (the row's `push` hook)
// arrives in this file, its push intake answers the pending text from kind.cc.

#include "src/source/kinds/prometheus_pushgateway.h"
