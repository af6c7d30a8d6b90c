// The standard process_* metrics of the Prometheus client libraries, read from /proc at each
// scrape: CPU seconds, resident and virtual memory, open and most descriptors, start time.
#pragma once

#include <vector>

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

namespace quorvane::metrics {

class ProcessMetrics : public prometheus::Collectable {
 public:
  // A value /proc does not give is left out of the scrape.
  std::vector<prometheus::MetricFamily> Collect() const override;
};

}  // namespace quorvane::metrics
