// The rendering of watch mode's metrics (a MetricsSample) in the Prometheus
// text exposition format, version 0.0.4.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tenants/metrics_sample.h"

namespace vessand {

// The Content-Type of what RenderMetrics gives.
inline constexpr std::string_view metricsContentType = "text/plain; version=0.0.4";

// Every family with its HELP and TYPE lines, the tenant families first, each
// with one series per tenant (none when there are no tenants). Label values
// are escaped as the format wants (backslash, double quote, newline).
std::string RenderMetrics(const MetricsSample& m);

// A label value escaped for the text format.
std::string EscapeLabelValue(std::string_view v);

}  // namespace vessand
