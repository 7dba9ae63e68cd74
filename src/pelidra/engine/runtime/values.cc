/*
 * Compares script values, releases nested ones and frees containers that hold each other.
 * `DeepEqual` recurses through `Equal`, `Lists` and `Maps` with a depth count, so comparing a
 * self-containing value with itself ends in `kTooDeep` and not in endless recursion.
 * `ReleaseValue` takes uniquely held containers apart with a work list. `CollectCycles` weighs
 * each container's reference count against the references found inside the set, then empties the
 * containers that nothing outside reaches and hands their contents to `ReleaseValue`.
 */
#include "src/pelidra/engine/runtime/values.h"

#include <cstdint>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace quorvane::pelidra::engine::runtime {

namespace {

using ast::List;
using ast::ListRef;
using ast::Map;
using ast::MapRef;
using ast::Value;
using ast::ValueVariant;

const ValueVariant& V(const Value& v) {
  return static_cast<const ValueVariant&>(v);
}

size_t Size(const ListRef& l) { return l == nullptr ? 0 : l->size(); }
size_t Size(const MapRef& m) { return m == nullptr ? 0 : m->size(); }

Equality Equal(const Value& a, const Value& b, int depth);

Equality Lists(const ListRef& a, const ListRef& b, int depth) {
  if (Size(a) != Size(b)) return Equality::kUnequal;
  if (Size(a) == 0) return Equality::kEqual;
  // Comes after the size tests, so empty lists and lists of different sizes get a definite answer
  // at any depth.
  if (depth >= kMaxCompareDepth) return Equality::kTooDeep;
  for (size_t i = 0; i < a->size(); ++i) {
    const Equality e = Equal((*a)[i], (*b)[i], depth + 1);
    if (e != Equality::kEqual) return e;
  }
  return Equality::kEqual;
}

Equality Maps(const MapRef& a, const MapRef& b, int depth) {
  if (Size(a) != Size(b)) return Equality::kUnequal;
  if (Size(a) == 0) return Equality::kEqual;
  if (depth >= kMaxCompareDepth) return Equality::kTooDeep;
  for (const auto& [key, va] : *a) {
    // With equal sizes, finding every key of `a` in `b` proves that the key sets match, so `b`
    // needs no walk of its own.
    const auto it = b->find(key);
    if (it == b->end()) return Equality::kUnequal;
    const Equality e = Equal(va, it->second, depth + 1);
    if (e != Equality::kEqual) return e;
  }
  return Equality::kEqual;
}

Equality Equal(const Value& a, const Value& b, int depth) {
  // Different alternatives are unequal, with no numeric conversion. Past this line `std::get<T>`
  // on `b` cannot throw.
  if (a.index() != b.index()) return Equality::kUnequal;
  return std::visit(
      [&b, depth](const auto& x) -> Equality {
        using T = std::decay_t<decltype(x)>;
        const T& y = std::get<T>(V(b));
        if constexpr (std::is_same_v<T, std::monostate>) {
          return Equality::kEqual;
        } else if constexpr (std::is_same_v<T, ListRef>) {
          return Lists(x, y, depth);
        } else if constexpr (std::is_same_v<T, MapRef>) {
          return Maps(x, y, depth);
        } else {
          return x == y ? Equality::kEqual : Equality::kUnequal;
        }
      },
      V(a));
}

bool HoldsUniqueContainer(const Value& v) {
  if (const auto* l = std::get_if<ListRef>(&V(v))) {
    // A count of 1 means that dropping `v` would destroy the container.
    return *l != nullptr && l->use_count() == 1;
  }
  if (const auto* m = std::get_if<MapRef>(&V(v))) {
    return *m != nullptr && m->use_count() == 1;
  }
  return false;
}

// Moves the uniquely held containers among the elements of `v`'s container
// into `work`.
void Detach(Value& v, std::vector<Value>* work) {
  if (auto* l = std::get_if<ListRef>(&v)) {
    // The reference is not null here: `work` receives only values that passed
    // `HoldsUniqueContainer`.
    for (Value& e : **l) {
      if (HoldsUniqueContainer(e)) work->push_back(std::move(e));
    }
  } else if (auto* m = std::get_if<MapRef>(&v)) {
    for (auto& entry : **m) {
      if (HoldsUniqueContainer(entry.second)) {
        work->push_back(std::move(entry.second));
      }
    }
  }
}

// One container of a collection.
struct GcNode {
  List* list = nullptr;
  Map* map = nullptr;
  long strong = 0;    // references to it, ours excluded
  long internal = 0;  // references to it from containers of the set
  bool alive = false;
};

template <typename F>
void ForEachChild(const GcNode& n, F&& f) {
  auto visit = [&f](const Value& e) {
    if (const auto* l = std::get_if<ListRef>(&V(e)); l && *l) {
      f(l->get(), nullptr, l->use_count());
    } else if (const auto* m = std::get_if<MapRef>(&V(e)); m && *m) {
      f(nullptr, m->get(), m->use_count());
    }
  };
  // `n` is not read again once its container's loop has begun. This matters because `f` may append
  // to the vector that `n` lives in and so invalidate the reference.
  if (n.list != nullptr) {
    for (const Value& e : *n.list) visit(e);
  } else {
    for (const auto& entry : *n.map) visit(entry.second);
  }
}

}  // namespace

Equality DeepEqual(const Value& a, const Value& b) { return Equal(a, b, 0); }

void ReleaseValue(Value& v) {
  if (!HoldsUniqueContainer(v)) {
    v = Value();
    return;
  }
  // For `[[[]]]` the outer list is popped, the middle one moves to `work`, and the outer dies
  // without it; then the middle one gets the same treatment. A long chain of uniquely held lists
  // is thus destroyed in a loop and not by nested destructors.
  std::vector<Value> work;
  work.push_back(std::move(v));
  v = Value();
  while (!work.empty()) {
    Value cur = std::move(work.back());
    work.pop_back();
    Detach(cur, &work);
    // `cur` goes now, holding no container that would go with it.
  }
}

void CollectCycles(std::vector<ContainerRef> roots) {
  std::vector<GcNode> nodes;
  std::unordered_map<const void*, size_t> index;
  auto add = [&](List* l, Map* m, long strong) {
    const void* key = l != nullptr ? static_cast<const void*>(l) : m;
    auto [it, fresh] = index.try_emplace(key, nodes.size());
    if (fresh) nodes.push_back(GcNode{l, m, strong, 0, false});
    return it->second;
  };
  for (const ContainerRef& r : roots) {
    // The reference in `roots` is ours.
    if (const auto* l = std::get_if<ListRef>(&r); l && *l) {
      // Discounts one reference, so `roots` should name each container once; an uncounted second
      // entry would look like an outside holder.
      add(l->get(), nullptr, l->use_count() - 1);
    } else if (const auto* m = std::get_if<MapRef>(&r); m && *m) {
      add(nullptr, m->get(), m->use_count() - 1);
    }
  }
  // `nodes` grows during this loop, so containers discovered as children are scanned in turn. They
  // enter with their full use count, since `roots` holds no reference to them.
  for (size_t i = 0; i < nodes.size(); ++i) {
    ForEachChild(nodes[i], [&](List* l, Map* m, long strong) {
      ++nodes[add(l, m, strong)].internal;
    });
  }
  // Whatever a reference from outside the set holds stays, with all it
  // reaches.
  std::vector<size_t> live;
  for (size_t i = 0; i < nodes.size(); ++i) {
    // Two lists that hold only each other, both in `roots`, have a use count of 2, so strong is 1
    // and internal is 1: garbage. One more holder outside makes strong 2, and that list stays.
    if (nodes[i].strong > nodes[i].internal) {
      nodes[i].alive = true;
      live.push_back(i);
    }
  }
  while (!live.empty()) {
    const size_t i = live.back();
    live.pop_back();
    ForEachChild(nodes[i], [&](List* l, Map* m, long) {
      GcNode& child =
          nodes[index.at(l != nullptr ? static_cast<const void*>(l) : m)];
      // Queues each node at most once, which ends the walk on cycles.
      if (!child.alive) {
        child.alive = true;
        live.push_back(&child - nodes.data());
      }
    });
  }
  // Every reference to the rest comes from the rest: emptying them all
  // first keeps each alive until `trash` goes, and then nothing deep is
  // left to destroy.
  std::vector<Value> trash;
  for (GcNode& n : nodes) {
    if (n.alive) continue;
    if (n.list != nullptr) {
      for (Value& e : *n.list) trash.push_back(std::move(e));
      n.list->clear();
    } else {
      for (auto& entry : *n.map) trash.push_back(std::move(entry.second));
      n.map->clear();
    }
  }
  roots.clear();
  for (Value& v : trash) ReleaseValue(v);
}

}  // namespace quorvane::pelidra::engine::runtime
