#pragma once

// Log status normalisation, the step the script object runs over a logging
// point after its script: the "status" key is brought to its canonical form
// ("emerg", "alert", "critical", "error", "warning", "notice", "info",
// "debug", "OK"), added as "info" when missing, and the point is marked
// dropped when its status is one the caller ignores.
//
// Thread-safety: pure apart from the point input, which belongs to the
// calling task; the alias table is constant.

#include <span>
#include <string>
#include <string_view>

#include "src/ptinput/ptinput.h"

namespace quorvane::lang {

// Reads "status" (a text, else "info"); unless `disable_add_status_field`,
// writes back its canonical form (a tag stays a tag). Marks the point
// dropped at the first entry of `ignore_status` that equals the status,
// both lower-cased; never clears the mark. With `disable_add_status_field`
// the point is left unchanged and the status read is compared as it is.
void ProcLoggingStatus(ptinput::PlInputPt* pt, bool disable_add_status_field,
                       std::span<const std::string> ignore_status);

// The canonical status of an alias (lower-cased first); another text comes
// back lower-cased, the empty text as "info".
std::string NormalizeStatus(std::string_view status);

}  // namespace quorvane::lang
