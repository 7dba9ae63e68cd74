/*
 * Reads an Okta log one page per poll, following the server's own next links. OktaFetch starts
 * from the checkpoint stored under the flow's cursor key, fetches that page, takes the following
 * address from its Link header through NextLink, and emits body and address in one batch, so the
 * data and the cursor after it travel together. OktaSample takes a separate path that only looks
 * at the first page and leaves the cursor alone.
 */
#include "src/source/kinds/okta.h"

#include <memory>
#include <utility>

#include "src/base/crypto.h"
#include "src/base/strings.h"
#include "src/base/url.h"
#include "src/source/cursor_key.h"
#include "src/store/facets.h"
#include "src/source/adapter.h"
#include "src/source/config.h"
#include "src/source/platform.h"
#include "src/source/sample.h"

namespace quorvane::source::kinds {
namespace {

constexpr base::ErrorSentinel ErrOktaCrossOrigin{"Okta 游标跨域，已拒绝"};

// The next page of the first Link field: a quoted rel="next" only, its
// host and port equal to the configured ones byte for byte, kept as
// written; empty when there is none.
base::Result<std::string> NextLink(const HttpBody& page, std::string_view url) {
  auto link = page.headers.find("Link");
  if (link == page.headers.end()) return std::string();
  std::string next;
  for (std::string_view entry : base::Split(link->second, ',')) {
    if (entry.find("rel=\"next\"") == std::string_view::npos) continue;
    const size_t lt = entry.find('<');
    const size_t gt = entry.find('>');
    if (lt == std::string_view::npos || gt == std::string_view::npos ||
        lt > gt) {
      continue;
    }
    const std::string_view candidate = entry.substr(lt + 1, gt - lt - 1);
    // Compared with the configured url and not with the page just fetched, so a chain of links
    // stays on the configured host and scheme. A link that doesn't parse is refused with the same
    // error.
    base::Result<base::URL> c = base::ParseURL(candidate);
    base::Result<base::URL> base_url = base::ParseURL(url);
    if (!c.ok() || !base_url.ok() || c->host != base_url->host ||
        c->scheme != base_url->scheme) {
      return ErrOktaCrossOrigin;
    }
    next = std::string(candidate);
  }
  return next;
}

}  // namespace

base::Error OktaFetch(Adapter& adapter, const base::Context& ctx,
                      HttpClient& client) {
  if (adapter.guard) QV_RETURN_IF_ERROR(adapter.guard());
  const std::string_view url = TextValue(adapter.flow.source.config, "url");
  const std::string key = CursorKey(adapter.flow);
  std::string address(url);
  // Without a store, or with an empty checkpoint, the poll starts at the configured url. A failed
  // read of the checkpoint ends the poll instead of falling back to the first page.
  if (adapter.store != nullptr) {
    QV_ASSIGN_OR_RETURN(std::string stored,
                        adapter.store->Checkpoint(adapter.flow.id, key));
    if (!stored.empty()) address = std::move(stored);
  }
  QV_ASSIGN_OR_RETURN(HttpBody page, FetchBody(adapter, ctx, client, address));
  // Done before the batch is built, so a refused link fails the poll with nothing emitted.
  QV_ASSIGN_OR_RETURN(std::string next, NextLink(page, url));
  model::Batch b;
  b.cursor_key = key;
  b.next_cursor = std::move(next);
  b.format = "json";
  b.data = std::move(page.body);
  return adapter.emit(ctx, std::move(b));
}

base::Error OktaSample(SnapshotRead& read) {
  return ReadWithClient(read, [&read](HttpClient& client) -> base::Error {
    if (!read.platform.readers.fetch_body) return ErrNoReader;
    // The first page as it is: no stored cursor, no next link.
    QV_ASSIGN_OR_RETURN(HttpBody body,
                        read.platform.readers.fetch_body(
                            read.adapter, read.ctx, client,
                            TextValue(read.adapter.flow.source.config, "url")));
    model::Batch b;
    b.format = "json";
    b.category = "logging";
    b.data = std::move(body.body);
    read.keep(std::move(b));
    return base::Error();
  });
}

// Hashing the url ties a cursor to it: a changed url gives another key and doesn't pick up the old
// position. The key has a fixed length, 5 + 64 = 69 characters.
std::string OktaCursorKey(const model::ConfigMap& config) {
  return "okta:" + base::Sha256Hex(TextValue(config, "url"));
}

}  // namespace quorvane::source::kinds
