// Number and text encodings: parse_int, format_int, b64enc, b64dec,
// decode, conv_traceid_w3c_to_dd.
// Rows are added here, in name order, as the built-ins are written.

#include "src/ptinput/funcs/families.h"

namespace quorvane::ptinput::funcs {

Family RegisterEncodingFuncs() { return Family{}; }

}  // namespace quorvane::ptinput::funcs
