#pragma once

// The families of built-ins, one registration each, defined in the
// family's own file. A family's file keeps its rows in one sorted constant
// array and returns them (and its preparation step, if any) here; adding a
// built-in touches only its family's file.
//
// Thread-safety: the registrations return constant data.

#include <span>

#include "src/ptinput/funcs/function.h"

namespace quorvane::ptinput::funcs {

Family RegisterTypedFuncs();       // typed.cc: pt_kvs_*, hash, slice_string
Family RegisterKeyFuncs();         // keyops.cc: key and field operations
Family RegisterVarFuncs();         // vars.cc: variables, lists, maps, groups
Family RegisterGrokFuncs();        // grok.cc: grok, add_pattern
Family RegisterJsonFuncs();        // json.cc: json extraction
Family RegisterJsonQueryFuncs();   // json_query.cc: queries and checks
Family RegisterKvXmlFuncs();       // kv_xml.cc: kv_split, xml
Family RegisterTimeParseFuncs();   // time_parse.cc: time parsing
Family RegisterTimeFormatFuncs();  // time_format.cc: formatting, conversion
Family RegisterEncodingFuncs();    // encoding.cc: numbers and encodings
Family RegisterTextFuncs();        // text.cc: text functions
Family RegisterNetFuncs();         // net.cc: network, URL, UA, SQL
Family RegisterPointFuncs();       // point.cc: point creation, sampling
Family RegisterHostFuncs();        // host.cc: outside the delivery table

// Every family, in the order `InitFuncs` prepares them.
std::span<const Family> LibraryFamilies();

}  // namespace quorvane::ptinput::funcs
