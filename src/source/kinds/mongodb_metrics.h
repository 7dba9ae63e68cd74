#pragma once

// The source kind `mongodb_metrics`: the server status, queried on the
// source's interval.

#include <string_view>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/point/val.h"
#include "src/source/kind.h"
#include "src/source/sample.h"

namespace quorvane::mongo {
class Document;
}  // namespace quorvane::mongo

namespace quorvane::source::kinds {

void MongodbMetricsProbe(const kind::ProbeCall& call);

// Adds the numeric members of `doc` at any depth to `target`, each named
// by its path of member names joined with "_" after `prefix`: 32- and
// 64-bit integers as integers, doubles as floats. Null, strings, arrays
// and every other kind add nothing; documents nested deeper than 100
// levels are passed over.
void FlattenBSON(std::string_view prefix, const mongo::Document& doc,
                 point::Dict* target);

// The poller: one client for the whole run, each poll one serverStatus
// (10 s to find the server, 20 s per socket wait) whose numbers become one
// "mongodb" point in its own "metric" batch.
base::Error PollMongodb(Adapter& adapter, const base::Context& ctx);

inline constexpr Kind kMongodbMetrics{
    .row =
        {
            .type = "mongodb_metrics",
            .name = "MongoDB",
            .group = kGroupMetrics,
            .signals = kSignalsMetric,
            .required = "url",
            .defaults = {Int("interval_seconds", 30)},
            .mode = kModePull,
        },
    .url_schemes = "mongodb,mongodb+srv",
    .run = &PollMongodb,
    .sample = &PollDatabaseOnce,
    .probe = &MongodbMetricsProbe,
};

}  // namespace quorvane::source::kinds
