// The metrics' data model: families of counters and histograms whose series count in a Store,
// gauges read when scraped, and their rendering in the Prometheus text format (version 0.0.4)
// by prometheus-cpp's serializer. Series are made at start-up, where the labels are known, and
// kept as handles; counting through a handle is a Store::Add and nothing else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include "metrics/store.h"

namespace quorvane::metrics {

// A counter series; a default one counts nowhere.
class Counter {
 public:
  Counter() = default;
  Counter(Store* store, Cell cell) : store_(store), cell_(cell) {}
  void Add(std::uint64_t n = 1) const {
    if (store_ != nullptr) store_->Add(cell_, n);
  }
  // The sum over every thread; 0 for one that counts nowhere.
  std::uint64_t Total() const { return store_ != nullptr ? store_->Sum(cell_) : 0; }

 private:
  Store* store_ = nullptr;
  Cell cell_ = 0;
};

// A histogram series: one cell per bucket, then the sum in microseconds and the count.
class Histogram {
 public:
  Histogram() = default;
  Histogram(Store* store, Cell first, std::span<const double> bounds)
      : store_(store), first_(first), bounds_(bounds) {}
  void Observe(double seconds) const;

 private:
  Store* store_ = nullptr;
  Cell first_ = 0;
  std::span<const double> bounds_;
};

// Upper bounds in seconds, for the latencies of RADIUS decisions, directory checks and Duo
// calls: from a millisecond to a push answered near its 60 s.
inline constexpr double kLatencyBounds[] = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                            0.25,  0.5,    1,     2.5,  5,     10,   30, 60};

class Registry : public prometheus::Collectable {
 public:
  explicit Registry(Store& store = ProcessStore());

  // The series of counter family `name` with these label values, made the first time it is
  // asked for. Label names and values are in the same order.
  Counter CounterSeries(const std::string& name, const std::string& help,
                        const std::vector<std::string>& label_names,
                        const std::vector<std::string>& label_values);
  Histogram HistogramSeries(const std::string& name, const std::string& help,
                            const std::vector<std::string>& label_names,
                            const std::vector<std::string>& label_values,
                            std::span<const double> bounds = kLatencyBounds);
  // A counter series whose value another part keeps, read by `read` at each scrape.
  void CounterReadSeries(const std::string& name, const std::string& help,
                         const std::vector<std::string>& label_names,
                         const std::vector<std::string>& label_values,
                         std::function<double()> read);
  // A counter of no family, never rendered: for what a gauge is worked out from.
  Counter Unlisted();
  // A gauge series read by `read` at each scrape (on the scraping thread).
  void GaugeSeries(const std::string& name, const std::string& help,
                   const std::vector<std::string>& label_names,
                   const std::vector<std::string>& label_values, std::function<double()> read);
  // Families another source collects (the process's own metrics), added at each scrape.
  void Add(std::shared_ptr<const prometheus::Collectable> source);

  std::vector<prometheus::MetricFamily> Collect() const override;
  // Collect() in the text format.
  std::string Render() const;

 private:
  struct Series {
    std::vector<std::string> label_values;
    Cell first = 0;
    std::span<const double> bounds;  // histograms only
    std::function<double()> read;    // gauges, and counters another part keeps
  };
  struct Family {
    std::string help;
    int type = 0;  // prometheus::MetricType
    std::vector<std::string> label_names;
    std::vector<Series> series;
  };
  Family& FamilyOf(const std::string& name, const std::string& help, int type,
                   const std::vector<std::string>& label_names);
  static Series* Find(Family& family, const std::vector<std::string>& label_values);
  void ReadSeries(int type, const std::string& name, const std::string& help,
                  const std::vector<std::string>& label_names,
                  const std::vector<std::string>& label_values, std::function<double()> read);

  Store& store_;
  mutable std::mutex mutex_;  // series are added at start-up; scrapes read them
  std::map<std::string, Family> families_;  // by name: the output's order
  std::vector<std::shared_ptr<const prometheus::Collectable>> sources_;
};

}  // namespace quorvane::metrics
