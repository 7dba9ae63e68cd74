#pragma once

// The source kind `prometheus_scrape`: scraping of static and discovered
// targets.

#include "src/source/kind.h"

namespace quorvane::source::kinds {

base::Error PrometheusScrapeCheck(const model::ConfigMap& config);

base::Error PrometheusScrapeNumbers(const model::ConfigMap& config);

std::string PrometheusScrapeProbeUrl(const model::ConfigMap& config);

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
    .probe_url = &PrometheusScrapeProbeUrl,
};

}  // namespace quorvane::source::kinds
