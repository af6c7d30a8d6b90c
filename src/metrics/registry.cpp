/*
 * Maps named, labelled series onto numbered cells of a Store and turns them back into metric
 * families at a scrape. Making a series reserves its cells under mutex_ and returns a handle that
 * holds the store and the first cell, so counting takes neither the lock nor a lookup. Series with
 * a `read` callback have no cell of their own and are asked for their value in Collect().
 * Collect() holds mutex_ throughout, so neither a callback nor an added source may call back into
 * a method that locks it.
 */
#include "metrics/registry.h"

#include <algorithm>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <prometheus/metric_type.h>
#include <prometheus/text_serializer.h>

namespace quorvane::metrics {

// Adds to one bucket only; Collect() makes the buckets cumulative. A bound belongs to its own
// bucket: with kLatencyBounds, 0.0025 lands in bucket 1 and 0.003 in bucket 2, while anything
// above 60 lands in bucket 15, past the last bound.
void Histogram::Observe(double seconds) const {
  if (store_ == nullptr) return;
  std::size_t bucket = 0;
  while (bucket < bounds_.size() && seconds > bounds_[bucket]) ++bucket;
  // With 15 bounds the buckets are cells 0 to 15 from first_, the sum is 16 and the count 17, the
  // layout HistogramSeries() reserves and Collect() reads.
  const Cell sum = first_ + static_cast<Cell>(bounds_.size()) + 1;
  store_->Add(first_ + static_cast<Cell>(bucket));
  // Cells hold whole numbers, so the sum is kept in microseconds, rounded to the nearest:
  // 0.0000016 s adds 2. A negative time adds nothing to the sum but is still counted.
  store_->Add(sum, static_cast<std::uint64_t>(std::max(seconds, 0.0) * 1e6 + 0.5));
  store_->Add(sum + 1);
}

Registry::Registry(Store& store) : store_(store) {}

// The caller holds mutex_. The first call fixes the family's help, type and label names; a later
// one must match the type and the names in their order, or it throws, while a different help is
// ignored. The reference stays good as families are added, since a std::map does not move its
// elements.
Registry::Family& Registry::FamilyOf(const std::string& name, const std::string& help, int type,
                                     const std::vector<std::string>& label_names) {
  auto [it, made] = families_.try_emplace(name);
  Family& family = it->second;
  if (made) {
    family.help = help;
    family.type = type;
    family.label_names = label_names;
  } else if (family.type != type || family.label_names != label_names) {
    throw std::logic_error("metric family " + name + " made twice with another shape");
  }
  return family;
}

// The pointer is good only until the next push_back to family.series, which may move the elements;
// callers use it under the lock and hand out copies of its cell instead.
Registry::Series* Registry::Find(Family& family, const std::vector<std::string>& label_values) {
  for (Series& series : family.series) {
    if (series.label_values == label_values) return &series;
  }
  return nullptr;
}

Counter Registry::CounterSeries(const std::string& name, const std::string& help,
                                const std::vector<std::string>& label_names,
                                const std::vector<std::string>& label_values) {
  std::lock_guard lock(mutex_);
  Family& family =
      FamilyOf(name, help, static_cast<int>(prometheus::MetricType::Counter), label_names);
  Series* series = Find(family, label_values);
  if (series == nullptr) {
    family.series.push_back({label_values, store_.Reserve(1), {}, {}});
    series = &family.series.back();
  }
  return {&store_, series->first};
}

Histogram Registry::HistogramSeries(const std::string& name, const std::string& help,
                                    const std::vector<std::string>& label_names,
                                    const std::vector<std::string>& label_values,
                                    std::span<const double> bounds) {
  std::lock_guard lock(mutex_);
  Family& family =
      FamilyOf(name, help, static_cast<int>(prometheus::MetricType::Histogram), label_names);
  Series* series = Find(family, label_values);
  if (series == nullptr) {
    // The buckets, the one above the last bound, the sum and the count.
    family.series.push_back({label_values, store_.Reserve(bounds.size() + 3), bounds, {}});
    series = &family.series.back();
  }
  // The bounds are those the series was made with, not this call's, since its cells were reserved
  // for that many.
  return {&store_, series->first, series->bounds};
}

void Registry::CounterReadSeries(const std::string& name, const std::string& help,
                                 const std::vector<std::string>& label_names,
                                 const std::vector<std::string>& label_values,
                                 std::function<double()> read) {
  ReadSeries(static_cast<int>(prometheus::MetricType::Counter), name, help, label_names,
             label_values, std::move(read));
}

// Takes no lock because it touches neither families_ nor sources_.
Counter Registry::Unlisted() { return {&store_, store_.Reserve(1)}; }

void Registry::ReadSeries(int type, const std::string& name, const std::string& help,
                          const std::vector<std::string>& label_names,
                          const std::vector<std::string>& label_values,
                          std::function<double()> read) {
  std::lock_guard lock(mutex_);
  Family& family = FamilyOf(name, help, type, label_names);
  // Asking again for the same labels replaces the callback, so one series never shows twice.
  if (Series* series = Find(family, label_values)) {
    series->read = std::move(read);
    return;
  }
  // No cell is reserved: the 0 is a placeholder, and Collect() takes a callback that is set over
  // the cell.
  family.series.push_back({label_values, 0, {}, std::move(read)});
}

void Registry::GaugeSeries(const std::string& name, const std::string& help,
                           const std::vector<std::string>& label_names,
                           const std::vector<std::string>& label_values,
                           std::function<double()> read) {
  ReadSeries(static_cast<int>(prometheus::MetricType::Gauge), name, help, label_names,
             label_values, std::move(read));
}

void Registry::Add(std::shared_ptr<const prometheus::Collectable> source) {
  std::lock_guard lock(mutex_);
  sources_.push_back(std::move(source));
}

std::vector<prometheus::MetricFamily> Registry::Collect() const {
  std::vector<prometheus::MetricFamily> out;
  std::lock_guard lock(mutex_);
  for (const auto& [name, family] : families_) {
    prometheus::MetricFamily collected{name, family.help,
                                       static_cast<prometheus::MetricType>(family.type), {}};
    for (const Series& series : family.series) {
      prometheus::ClientMetric metric;
      // Pairs names and values by position, so each series needs as many values as its family has
      // names.
      for (std::size_t i = 0; i < family.label_names.size(); ++i) {
        metric.label.push_back({family.label_names[i], series.label_values[i]});
      }
      switch (collected.type) {
        case prometheus::MetricType::Counter:
          metric.counter.value =
              series.read ? series.read() : static_cast<double>(store_.Sum(series.first));
          break;
        case prometheus::MetricType::Gauge:
          metric.gauge.value = series.read ? series.read() : 0;
          break;
        case prometheus::MetricType::Histogram: {
          std::uint64_t cumulative = 0;
          const std::size_t n = series.bounds.size();
          // Runs one past the bounds for the +Inf bucket: cells 2, 3 and 1 over two bounds come
          // out as 2, 5 and 6.
          for (std::size_t b = 0; b <= n; ++b) {
            cumulative += store_.Sum(series.first + static_cast<Cell>(b));
            metric.histogram.bucket.push_back(
                {cumulative, b < n ? series.bounds[b] : std::numeric_limits<double>::infinity()});
          }
          const Cell sum = series.first + static_cast<Cell>(n) + 1;
          metric.histogram.sample_sum = static_cast<double>(store_.Sum(sum)) / 1e6;
          // The count is read after the buckets, so that it is never below their total; the
          // buckets' total is the count a reader sees as the +Inf bucket.
          metric.histogram.sample_count = std::max(store_.Sum(sum + 1), cumulative);
          // Keeps +Inf equal to the count when an observation lands between the reads: buckets
          // that total 5 and a count of 6 both show 6.
          metric.histogram.bucket.back().cumulative_count = metric.histogram.sample_count;
          break;
        }
        default:
          break;
      }
      collected.metric.push_back(std::move(metric));
    }
    out.push_back(std::move(collected));
  }
  for (const auto& source : sources_) {
    // Appended as they come, after the registry's own and without merging, so a source's family
    // names must differ from those here.
    for (prometheus::MetricFamily& family : source->Collect()) out.push_back(std::move(family));
  }
  return out;
}

std::string Registry::Render() const {
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, Collect());
  return out.str();
}

}  // namespace quorvane::metrics
