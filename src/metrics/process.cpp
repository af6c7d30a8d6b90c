/*
 * Builds the process's metric families afresh on each call, from /proc, sysconf and getrlimit, and
 * keeps nothing between calls. The CPU, memory and descriptor readings stand apart, so one that
 * fails drops its own families and the others still go out. Only the start time needs two sources:
 * the process's start in ticks since boot, and the system's boot time.
 */
#include "metrics/process.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>

#include <prometheus/metric_type.h>

namespace quorvane::metrics {
namespace {

// Reads to the end of the stream, since files under /proc do not report their length beforehand.
// An empty file gives an empty string, not nullopt.
std::optional<std::string> ReadAll(const char* path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

prometheus::MetricFamily One(const char* name, const char* help, prometheus::MetricType type,
                             double value) {
  prometheus::ClientMetric metric;
  if (type == prometheus::MetricType::Counter) {
    metric.counter.value = value;
  } else {
    metric.gauge.value = value;
  }
  return {name, help, type, {metric}};
}

// The system's boot time, in seconds since the epoch (the btime line of /proc/stat).
std::optional<double> BootTime() {
  std::ifstream in("/proc/stat");
  std::string key;
  double value = 0;
  // The first word of a line is its key and the rest is skipped, so it does not matter where in
  // the file btime stands.
  while (in >> key) {
    if (key == "btime" && in >> value) return value;
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return std::nullopt;
}

}  // namespace

std::vector<prometheus::MetricFamily> ProcessMetrics::Collect() const {
  using prometheus::MetricType;
  std::vector<prometheus::MetricFamily> out;
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  // /proc/self/stat: the command name is in parentheses and may hold blanks; the fields
  // after it start with the state (field 3): utime is 14, stime 15, starttime 22.
  if (auto stat = ReadAll("/proc/self/stat")) {
    // The last parenthesis, since the name may hold one itself: in "7 (a) b) S 1" the first would
    // cut the name short. The state starts two characters on, past the blank.
    const std::size_t end = stat->rfind(')');
    if (end != std::string::npos) {
      std::istringstream fields(stat->substr(end + 2));
      std::string field;
      double utime = 0, stime = 0, start = 0;
      bool whole = true;
      // Only three fields are converted, as the state is a letter. A line that ends before field
      // 22 yields neither metric.
      for (int n = 3; n <= 22 && whole; ++n) {
        whole = static_cast<bool>(fields >> field);
        if (!whole) break;
        if (n == 14) utime = std::stod(field);
        if (n == 15) stime = std::stod(field);
        if (n == 22) start = std::stod(field);
      }
      if (whole && ticks > 0) {
        // Ticks to seconds: 250 user and 50 system ticks at 100 a second give 3.
        out.push_back(One("process_cpu_seconds_total", "Total user and system CPU time spent in "
                          "seconds.", MetricType::Counter, (utime + stime) / ticks));
        if (auto boot = BootTime()) {
          out.push_back(One("process_start_time_seconds",
                            "Start time of the process since unix epoch in seconds.",
                            MetricType::Gauge, *boot + start / ticks));
        }
      }
    }
  }
  if (auto statm = ReadAll("/proc/self/statm")) {
    std::istringstream fields(*statm);
    double size = 0, resident = 0;
    if (fields >> size >> resident) {
      // statm counts pages: 2500 pages of 4096 bytes are 10240000 bytes.
      out.push_back(One("process_virtual_memory_bytes", "Virtual memory size in bytes.",
                        MetricType::Gauge, size * page));
      out.push_back(One("process_resident_memory_bytes", "Resident memory size in bytes.",
                        MetricType::Gauge, resident * page));
    }
  }
  std::error_code ec;
  std::size_t open = 0;
  // An error part way sets ec, which drops the metric rather than report a partial count.
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++open;
  }
  // Less the one the count itself held open.
  if (!ec && open > 0) {
    out.push_back(One("process_open_fds", "Number of open file descriptors.", MetricType::Gauge,
                      static_cast<double>(open - 1)));
  }
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    out.push_back(One("process_max_fds", "Maximum number of open file descriptors.",
                      MetricType::Gauge, static_cast<double>(limit.rlim_cur)));
  }
  return out;
}

}  // namespace quorvane::metrics
