// Typed built-ins, declared through the typed-parameter wrapper:
// pt_kvs_get, pt_kvs_set, pt_kvs_set_map, pt_kvs_del, pt_kvs_keys, hash,
// slice_string.
// Rows are added here, in name order, as the built-ins are written.

#include "src/ptinput/funcs/families.h"

namespace quorvane::ptinput::funcs {

Family RegisterTypedFuncs() { return Family{}; }

}  // namespace quorvane::ptinput::funcs
