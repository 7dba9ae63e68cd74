/*
 * Builds the destination table on first use by taking the `row` out of each registered kind, then
 * answers listing, lookup and JSON from that one shared object.
 */
#include "src/destination/catalog.h"

#include "src/destination/kind.h"

namespace quorvane::destination {
namespace {

const kind::Catalogue& Rows() {
  // Never deleted, so the spans and row pointers handed out stay usable even during static
  // destruction.
  static const kind::Catalogue* const catalogue = new kind::Catalogue(
      Kinds(), {.docs_base = "/docs/destinations/"},
      [](const Kind* k) -> const kind::Row& { return k->row; });
  return *catalogue;
}

}  // namespace

std::span<const Descriptor> Catalog() { return Rows().rows(); }

const Descriptor* Lookup(std::string_view kind) { return Rows().Find(kind); }

bool AcceptsCategory(const Descriptor& d, std::string_view category) {
  return kind::Accepts(d, category);
}

std::string CatalogJSON() { return Rows().Json(); }

}  // namespace quorvane::destination
