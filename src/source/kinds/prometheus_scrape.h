#pragma once

// The source kind `prometheus_scrape`: scraping of static and discovered
// targets.

#include <utility>
#include <vector>

#include "src/source/adapter.h"
#include "src/source/kind.h"
#include "src/source/poll.h"

namespace quorvane::source::kinds {

base::Error PrometheusScrapeCheck(const model::ConfigMap& config);

base::Error PrometheusScrapeNumbers(const model::ConfigMap& config);

std::string PrometheusScrapeProbeUrl(const model::ConfigMap& config);

// The targets of this cycle: "url", then "urls", then the HTTP service
// discovery's, then each DNS name's, in order and each URL once. A failed
// discovery keeps the last good targets of that source (the adapter's
// `scrape`) and its error stands beside the targets; a target that is not
// an HTTP(S) endpoint, or more than "max_targets" of them, gives no
// targets at all.
std::pair<std::vector<ScrapeTarget>, base::Error> DiscoverTargets(
    Adapter& adapter, const base::Context& ctx, HttpClient& client);

// One scrape cycle: the discovered targets scraped by up to "concurrency"
// workers, each target within "scrape_timeout_seconds", its points tagged
// with its labels, `job` and `instance` where they carry none and emitted
// as one metric batch. Any failed target gives the one cycle error; the
// others are still stored.
base::Error ScrapeTargets(Adapter& adapter, const base::Context& ctx,
                          HttpClient& client);

inline constexpr Kind kPrometheusScrape{
    .row =
        {
            .type = "prometheus_scrape",
            .name = "Prometheus Scrape",
            .group = kGroupMetrics,
            .signals = kSignalsMetric,
            .required = "",
            .defaults = {Text("url", ""), Int("interval_seconds", 30),
                         Int("concurrency", 4),
                         Int("scrape_timeout_seconds", 10)},
            .mode = kModePull,
        },
    .sample_covers_one_target = true,
    .check = &PrometheusScrapeCheck,
    .check_numbers = &PrometheusScrapeNumbers,
    .run = &PollHTTP,
    .fetch = &ScrapeTargets,
    .probe_url = &PrometheusScrapeProbeUrl,
};

}  // namespace quorvane::source::kinds
