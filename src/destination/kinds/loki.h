/*
 * Declares the Loki send function and registers it in the HTTP family, with gzip on and host,
 * service and source_type as the default label keys.
 */
#pragma once

// Grafana Loki: log streams by label.

#include "src/destination/kind.h"

namespace quorvane::destination::kinds::loki {

SendResult Send(const SendCall& call);
}  // namespace quorvane::destination::kinds::loki

namespace quorvane::destination::kinds {

inline constexpr Kind kLoki{
    .row = {"loki",
            "Grafana Loki",
            "观测平台",
            "logging",
            "url",
            {kind::Text("label_keys", "host,service,source_type")}},
    .family = Family::kHTTP,
    .gzip = true,
    .send = &loki::Send,
};

}  // namespace quorvane::destination::kinds
