#pragma once

// What a Document holds, for the package's own files (which include
// libbson).

#include <bson/bson.h>

#include <memory>
#include <string>
#include <vector>

#include "src/mongo/document.h"

namespace quorvane::mongo {

struct Document::Impl {
  Impl();
  ~Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // Replaces the document by a copy of `src`.
  void Assign(const bson_t* src);

  // The container values go into now.
  bson_t* Current();
  // The pending key, or the next index inside an array.
  std::string NextKey();

  // libbson's bson_t is over-aligned, which a template argument cannot
  // carry: the child sits in a struct of its own.
  struct Child {
    bson_t doc;
  };
  struct Open {
    std::unique_ptr<Child> child;
    bool array = false;
    uint32_t count = 0;
  };
  bson_t root;
  std::vector<Open> open;
  std::string key;
};

}  // namespace quorvane::mongo
