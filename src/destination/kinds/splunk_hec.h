/*
 * Declares the sending and probe-header functions of the Splunk HEC kind and ties them to its
 * settings row in one compile-time constant, whose address the registry lists.
 */
#pragma once

// Splunk HEC: the HTTP event collector.

#include "src/destination/kind.h"

namespace quorvane::destination::kinds::splunk_hec {

SendResult Send(const SendCall& call);
kind::Headers ProbeHeaders(const base::json::Value& config);
}  // namespace quorvane::destination::kinds::splunk_hec

namespace quorvane::destination::kinds {

inline constexpr Kind kSplunkHec{
    .row = {"splunk_hec", "Splunk HEC", "观测平台", "logging", "url,token", {}},
    .family = Family::kHTTP,
    .gzip = true,
    .send = &splunk_hec::Send,
    .probe_headers = &splunk_hec::ProbeHeaders,
};

}  // namespace quorvane::destination::kinds
