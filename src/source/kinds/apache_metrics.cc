/*
 * Turns the "name: number" lines of a polled status page into a dictionary of floats, and lends
 * that parser to the shared status fetch.
 */
#include "src/source/kinds/apache_metrics.h"

#include <string>

#include "src/base/strconv.h"
#include "src/base/strings.h"

namespace quorvane::source::kinds {

base::Result<point::Dict> ApacheFields(std::string_view body) {
  point::Dict fields;
  for (std::string_view line : base::Split(body, '\n')) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    base::Result<double> v =
        base::ParseFloat(base::TrimSpace(line.substr(colon + 1)));
    if (!v.ok()) continue;
    std::string name(line.substr(0, colon));
    for (char& c : name) {
      if (c == ' ') c = '_';
    }
    // A name seen twice keeps its later value; "Total Accesses: 12" is stored as Total_Accesses =
    // 12.
    fields.insert_or_assign(std::move(name), *v);
  }
  return fields;
}

base::Error ApacheFetch(Adapter& adapter, const base::Context& ctx,
                        HttpClient& client) {
  return FetchStatus(adapter, ctx, client, &ApacheFields);
}

}  // namespace quorvane::source::kinds
