#pragma once

// The console's file handler: the compiled-in tree of files served at "/"
// of the management listener, with the gzip twins of scripts and style
// sheets sent to clients that accept them.
//
// Thread-safety: stateless; serve from any thread.

#include <string_view>

#include "src/http/message.h"
#include "src/web/files.h"

namespace quorvane::web {

// Whether a reply coded with gzip is acceptable to a client that sent this
// Accept-Encoding value. The gzip entry decides at once; otherwise the last
// "*" entry does; an empty value accepts none.
bool AcceptsGzip(std::string_view accept_encoding);

// Serves `r` from `tree`: the root is index.html, a directory without one
// is listed, a missing file is 404 (never index.html in its place).
void ServeFiles(const Tree& tree, const http::Request& r, http::Response& w);

// ServeFiles over the console's own tree.
void ServeConsole(const http::Request& r, http::Response& w);

}  // namespace quorvane::web
