/*
 * Turns constant rows into descriptors that own their strings, then serves them by lookup and as
 * JSON. The Catalogue constructor runs Describe once per row, which splits the lists, builds the
 * defaults object and settles the docs link. Find, WriteJson and Json only read that stored
 * result, and Accepts needs just a descriptor.
 */
#include "src/kind/catalogue.h"

#include <algorithm>

#include "src/base/strings.h"

namespace quorvane::kind {
namespace {

std::vector<std::string> SplitList(std::string_view list) {
  std::vector<std::string> out;
  // Splitting "" would give one empty part, so without this return a row with no required keys
  // would ask for a key named "".
  if (list.empty()) return out;
  for (std::string_view part : base::Split(list, ',')) out.emplace_back(part);
  return out;
}

base::json::Value DefaultValue(const Default& d) {
  switch (d.type) {
    case Default::Type::kInt:
      return base::json::Value(d.number);
    case Default::Type::kBool:
      return base::json::Value(d.flag);
    case Default::Type::kText:
      break;
  }
  // Text leaves the switch by break and is built here, which also gives a value outside the enum a
  // return.
  return base::json::Value(std::string(d.text));
}

}  // namespace

bool Accepts(const Descriptor& d, std::string_view category) {
  return std::any_of(
      d.signals.begin(), d.signals.end(),
      [category](const std::string& s) { return s == "*" || s == category; });
}

Descriptor Catalogue::Describe(const Row& row) const {
  Descriptor d;
  d.type = std::string(row.type);
  d.name = std::string(row.name);
  d.group = std::string(row.group);
  d.mode = std::string(row.mode);
  d.signals = SplitList(row.signals);
  d.required = SplitList(row.required);
  for (const Default& def : row.defaults) {
    // The defaults array has a fixed size of 6, so a row with two defaults passes over four empty
    // slots here.
    if (!def.key.empty()) d.defaults.Set(std::string(def.key), DefaultValue(def));
  }
  // With base "/docs/" and suffix "/", a row of type "a" without its own page gets "/docs/a/".
  d.docs = !row.docs.empty()
               ? std::string(row.docs)
               : std::string(options_.docs_base) + std::string(row.type) +
                     std::string(options_.docs_suffix);
  return d;
}

// The pointer leads into descriptors_, so it must not outlive the catalogue.
const Descriptor* Catalogue::Find(std::string_view type) const {
  for (const Descriptor& d : descriptors_) {
    if (d.type == type) return &d;
  }
  return nullptr;
}

void Catalogue::WriteJson(base::JsonWriter& w, const Descriptor& d) const {
  w.BeginObject();
  w.StringMember("type", d.type);
  w.StringMember("name", d.name);
  w.StringMember("group", d.group);
  if (options_.write_mode) w.StringMember("mode", d.mode);
  w.Key("signals");
  w.Strings(d.signals);
  w.Key("required");
  w.Strings(d.required);
  w.Key("defaults");
  // Describe always starts from an object; the fallback serves a descriptor filled in some other
  // way.
  if (d.defaults.is_object()) {
    base::json::WriteJson(w, d.defaults);
  } else {
    w.BeginObject();
    w.EndObject();
  }
  w.StringMember("docs", d.docs);
  w.EndObject();
}

std::string Catalogue::Json() const {
  base::JsonWriter w;
  w.BeginArray();
  for (const Descriptor& d : descriptors_) WriteJson(w, d);
  w.EndArray();
  // Defaults hold no floats, so writing cannot fail.
  return w.str();
}

}  // namespace quorvane::kind
