#pragma once

// Stand-ins for a few built-in functions of the Pelidra language, enough to
// exercise the check pass, linking, runs and the script object without the
// function library. `use`, `add_pattern` and `grok` check their calls the
// way the library's functions do; the others are as small as a test needs.
//
//   use('name')            records the call at check time; runs the script
//                          linked into the call node, adding the call's
//                          position to its error
//   add_pattern('n', 'p')  stores the expanded pattern under n in the
//                          check's current scope
//   grok(key, 'pattern')   compiles the pattern at check time; a run matches
//                          the key's text and writes every capture as a
//                          string field; its value is whether it matched
//   set_key(name, value)   writes the value under the name into the point
//   add_point('name', map[, ns])
//                          appends a point of the input's category, with the
//                          map's entries as fields and the time `ns` (else
//                          the current time), to the sub-points
//   drop()                 marks the point dropped
//   status_off()           switches the point's status mapping off
//   exit()                 ends the run
//   fail()                 fails with "failed" at the call's name
//   nocheck()              does nothing; it has no check half
//
// Thread-safety: the functions keep no state; the tables are plain values.

#include "src/pelidra/engine/runtime/task.h"

namespace quorvane::testing::pelidra {

// The run halves of all the stand-ins.
quorvane::pelidra::engine::runtime::FuncCallMap Funcs();
// The check halves of all the stand-ins but nocheck().
quorvane::pelidra::engine::runtime::FuncCheckMap Checks();

}  // namespace quorvane::testing::pelidra
