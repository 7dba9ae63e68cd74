#pragma once

// strftime-style formatting in the C locale, with the usual extensions.
//
// Conversions: %a %A %b %h %B %c %C %d %D %e %F %g %G %H %I %j %m %M %n %p
// %r %R %S %t %T %u %U %V %w %W %x %X %y %Y %z %Z %%, and %f (microseconds,
// six digits), %k and %l (24- and 12-hour hour padded with a space), %P (am
// or pm), %s (Unix seconds), %v (%e-%b-%Y), %+ (%a %b %e %H:%M:%S %Z %Y) and
// %:z (offset with a colon). %c is %a %b %e %H:%M:%S %Y, %D and %x are
// %m/%d/%y, %F is %Y-%m-%d, %T and %X are %H:%M:%S, %r is %I:%M:%S %p and
// %R is %H:%M.
//
// Between % and the letter may stand the flags - (no padding), _ (pad with
// spaces), 0 (pad with zeros), ^ (upper case) and # (swap case: names to
// upper case, %p and %Z to lower case) and a decimal field width of at most
// 1024. A conversion this formatter does not know, or a wider field, is
// copied to the output as written.
//
// Thread-safety: all functions are pure.

#include <string>
#include <string_view>

#include "src/timeutil/civil.h"
#include "src/timeutil/zone.h"

namespace quorvane::timeutil {

inline constexpr int kMaxStrftimeWidth = 1024;

void AppendStrftime(std::string* out, std::string_view format, Time t,
                    const Zone& zone);
std::string Strftime(std::string_view format, Time t, const Zone& zone);

}  // namespace quorvane::timeutil
