// Challenge mode's pending challenges: resident memory and CPU per challenge with 100,000
// pending (the bound), and what the next one gets. Prints one line per figure.
//
//   challenge_memory [count]        (default: 100000, the server's bound)
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/challenges.h"
#include "app/handler.h"

namespace {

// Finds the VmRSS line of /proc/self/status; strtol skips the blanks after the six-character label
// and stops before the unit. Gives -1 if the file can't be read or has no such line.
long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// User plus system time of the whole process, so time spent waiting isn't counted. Only
// differences between two calls are used.
double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  using quorvane::app::Challenges;
  // The count is both the bound given to Challenges and the number issued, so the refusal check
  // works at any size.
  const std::size_t count =
      argc > 1 ? std::strtoul(argv[1], nullptr, 10) : quorvane::app::kMaxPendingChallenges;
  const asio::ip::address nas = asio::ip::make_address("192.0.2.10");
  std::vector<std::string> users;
  users.reserve(count);
  for (std::size_t i = 0; i < count; ++i) users.push_back(fmt::format("user{:06}", i));
  // Reserved up front so the vector never reallocates while memory and CPU are being measured.
  std::vector<std::string> states;
  states.reserve(count);

  Challenges challenges(count);
  const long before = ResidentKiB();
  const double cpu_before = CpuSeconds();
  for (const std::string& user : users) {
    auto state = challenges.Issue(user, nas);
    if (!state) {
      std::fprintf(stderr, "challenge_memory: refused before the bound\n");
      return 1;
    }
    states.push_back(std::move(*state));
  }
  const double issue_cpu = CpuSeconds() - cpu_before;
  // The states the access servers hold are not the server's memory.
  const long after = ResidentKiB() - static_cast<long>(count * sizeof(std::string) / 1024);
  // Has to come before the redeem loop, while every issued challenge is still pending.
  const bool next_refused = !challenges.Issue("one-more", nas).has_value();
  const double redeem_start = CpuSeconds();
  std::size_t redeemed = 0;
  for (std::size_t i = 0; i < count; ++i) {
    // states[i] belongs to users[i] because both were filled in the same order; each kOk adds 1.
    redeemed += challenges.Redeem(states[i], users[i], nas) == Challenges::Redeemed::kOk;
  }
  const double redeem_cpu = CpuSeconds() - redeem_start;

  fmt::print("pending challenges        {}\n", count);
  // Growth of 50,000 KiB over 100,000 challenges prints as 512 bytes.
  fmt::print("resident memory each      {:.0f} bytes (target: at most 512)\n",
             static_cast<double>(after - before) * 1024.0 / static_cast<double>(count));
  fmt::print("CPU per challenge issued  {:.2f} us\n", issue_cpu * 1e6 / static_cast<double>(count));
  fmt::print("CPU per answer redeemed   {:.2f} us\n",
             redeem_cpu * 1e6 / static_cast<double>(count));
  fmt::print("the next one              {}\n", next_refused ? "refused (its request is dropped)"
                                                            : "ACCEPTED beyond the bound");
  fmt::print("redeemed                  {} of {}\n", redeemed, count);
  // The memory and CPU figures don't affect the exit status.
  return next_refused && redeemed == count ? 0 : 1;
}
