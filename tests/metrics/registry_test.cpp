// The metrics' data model: counts of several threads summed at a scrape, histograms with
// cumulative buckets, gauges read when scraped, and the text format as Prometheus reads it.
#include "metrics/registry.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "metrics/process.h"
#include "metrics/store.h"

namespace quorvane::metrics {
namespace {

// The rendered text is compared as one string, so the order of families, series and lines counts
// as much as the values. Families come out by name here, not in the order they were registered:
// the replies counter is asked for first and printed last.
TEST(RegistryTest, RendersCountersHistogramsAndGaugesInTheTextFormat) {
  Store store;
  Registry registry(store);
  const Counter accepts = registry.CounterSeries("quorvane_replies_total", "Replies sent.",
                                                 {"code", "client"}, {"accept", "nas-1"});
  const Counter rejects = registry.CounterSeries("quorvane_replies_total", "Replies sent.",
                                                 {"code", "client"}, {"reject", "nas-1"});
  // Only the finite bounds are given; the le="+Inf" bucket in the expected text is added to them.
  constexpr double kBounds[] = {0.1, 1};
  const Histogram decisions =
      registry.HistogramSeries("quorvane_decision_seconds", "From receipt to reply.", {}, {},
                               kBounds);
  registry.GaugeSeries("quorvane_in_flight", "Requests in flight.", {}, {}, [] { return 3.0; });
  accepts.Add();
  accepts.Add(2);
  rejects.Add();
  // One value for each bucket: 0.05 falls under 0.1, 0.5 under 1, and 7 above both. As buckets are
  // cumulative they read 1, 2 and 3, the last equal to the count, and the sum is 7.55.
  decisions.Observe(0.05);
  decisions.Observe(0.5);
  decisions.Observe(7);
  // The same series asked for again counts in the same cell.
  registry.CounterSeries("quorvane_replies_total", "Replies sent.", {"code", "client"},
                         {"accept", "nas-1"})
      .Add();
  // The accept series reads 4: 1 and 2 through the first handle, then 1 through the handle asked
  // for again.
  EXPECT_EQ(registry.Render(),
            "# HELP quorvane_decision_seconds From receipt to reply.\n"
            "# TYPE quorvane_decision_seconds histogram\n"
            "quorvane_decision_seconds_count 3\n"
            "quorvane_decision_seconds_sum 7.55\n"
            "quorvane_decision_seconds_bucket{le=\"0.1\"} 1\n"
            "quorvane_decision_seconds_bucket{le=\"1\"} 2\n"
            "quorvane_decision_seconds_bucket{le=\"+Inf\"} 3\n"
            "# HELP quorvane_in_flight Requests in flight.\n"
            "# TYPE quorvane_in_flight gauge\n"
            "quorvane_in_flight 3\n"
            "# HELP quorvane_replies_total Replies sent.\n"
            "# TYPE quorvane_replies_total counter\n"
            "quorvane_replies_total{code=\"accept\",client=\"nas-1\"} 4\n"
            "quorvane_replies_total{code=\"reject\",client=\"nas-1\"} 1\n");
  // The name is already registered with the labels code and client, so asking for it with another
  // label set and help throws instead of starting a second family.
  EXPECT_THROW(registry.CounterSeries("quorvane_replies_total", "", {"code"}, {"accept"}),
               std::logic_error);
}

// Each thread counts in cells of its own; a scrape while they count sees sums that never go
// down, and once they are done, the exact total. (Under TSan: no race.)
TEST(RegistryTest, CountsOfEveryThreadAreSummedWhileTheyCount) {
  Store store;
  Registry registry(store);
  const Counter requests = registry.CounterSeries("requests_total", "", {}, {});
  const Histogram seconds = registry.HistogramSeries("seconds", "", {}, {});
  constexpr int kThreads = 4;
  constexpr int kEach = 20000;
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        requests.Add();
        seconds.Observe(0.002);
      }
      // Raised only after the thread's last count, so the scraping loop below goes on until every
      // thread has finished counting.
      done.fetch_add(1);
    });
  }
  // The newline before and the space after the name keep it from matching inside a HELP or TYPE
  // line or a longer name. The value starts past both: for the 14 characters of requests_total, at
  // + 16. A series not found reads as 0.
  const auto total = [&](const std::string& text, const std::string& line) -> std::uint64_t {
    const std::size_t at = text.find("\n" + line + " ");
    if (at == std::string::npos) return 0;
    return std::stoull(text.substr(at + line.size() + 2));
  };
  std::uint64_t seen = 0;
  while (done.load() < kThreads) {
    // The added newline lets a series on the very first line match too.
    const std::uint64_t now = total("\n" + registry.Render(), "requests_total");
    EXPECT_GE(now, seen);
    seen = now;
  }
  for (std::thread& t : threads) t.join();
  const std::string text = "\n" + registry.Render();
  EXPECT_EQ(total(text, "requests_total"), std::uint64_t{kThreads * kEach});
  EXPECT_EQ(total(text, "seconds_count"), std::uint64_t{kThreads * kEach});
  // Each observation is 0.002, so all 80000 lie within 0.0025 and none within 0.001.
  EXPECT_EQ(total(text, "seconds_bucket{le=\"0.0025\"}"), std::uint64_t{kThreads * kEach});
  EXPECT_EQ(total(text, "seconds_bucket{le=\"0.001\"}"), 0u);
}

TEST(ProcessMetricsTest, GivesTheStandardProcessFamilies) {
  std::vector<std::string> names;
  for (const auto& family : ProcessMetrics().Collect()) {
    names.push_back(family.name);
    ASSERT_EQ(family.metric.size(), 1u);
  }
  // Comparing whole vectors fixes the order of the families as well, and fails on a missing or
  // additional one.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "process_cpu_seconds_total", "process_start_time_seconds",
                       "process_virtual_memory_bytes", "process_resident_memory_bytes",
                       "process_open_fds", "process_max_fds"}));
}

}  // namespace
}  // namespace quorvane::metrics
