// Prints the cost of building the permission state at start-up and of one permission check, for
// local content and for remote pages (admitted through patterns, and refused after every pattern).
//
// Usage: build/bench/permissions_bench

#include <chrono>
#include <cstdio>
#include <string>

#include "config/permissions.h"
#include "framework/permissions.h"

namespace {

using Clock = std::chrono::steady_clock;

// Fractional microseconds on the steady clock, which setting the system time does not move.
double micros_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

/// Nanoseconds per check of `key` from `origin`, over `rounds` calls.
double check_ns(const framework::PermissionTables& tables, const char* key, const framework::CallOrigin& origin,
                int rounds) {
  // Summing the grants uses the result of each check. The comparison after the timing makes the
  // sum matter to the program, so the compiler has no ground to drop it.
  std::size_t admitted = 0;
  const auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    auto grants = framework::check_permission(tables, key, "main", "main", origin);
    admitted += grants ? grants->size() : 0;
  }
  // From microseconds for the whole loop to nanoseconds for one call: 20000 us over 200000 rounds
  // is 20000 * 1000 / 200000 = 100 ns.
  const double ns = micros_since(start) * 1000.0 / rounds;
  if (admitted == static_cast<std::size_t>(-1)) std::puts("");  // keep the loop
  return ns;
}

}  // namespace

int main() {
  constexpr int kBuilds = 200;
  double total = 0;
  for (int i = 0; i < kBuilds; ++i) {
    const auto start = Clock::now();
    auto state = config::build_permission_state("app.example.pt", "caselaw.example.pt", config::Build::development);
    total += micros_since(start);
    if (!state) {
      std::fprintf(stderr, "build failed: %s\n", state.error().c_str());
      return 1;
    }
  }
  std::printf("build_permission_state: %.1f us per build (mean of %d)\n", total / kBuilds, kBuilds);

  // The development build's tables: the development server's page is admitted through its patterns.
  auto state = config::build_permission_state("app.example.pt", "caselaw.example.pt", config::Build::development);
  const auto& tables = (*state)->tables;
  constexpr int kRounds = 200000;
  const framework::CallOrigin local{true, "https://app.example.pt/cases/12"};
  const framework::CallOrigin dev{false, "http://localhost:3001/cases/12?tab=acts"};
  const framework::CallOrigin stranger{false, "https://elsewhere.example/page"};
  std::printf("check zavuzu_sync, local content: %.0f ns\n", check_ns(tables, "zavuzu_sync", local, kRounds));
  std::printf("check zavuzu_sync, development page (2 of 5 grants): %.0f ns\n",
              check_ns(tables, "zavuzu_sync", dev, kRounds));
  std::printf("check plugin:fs|exists, development page (4 of 10 grants): %.0f ns\n",
              check_ns(tables, "plugin:fs|exists", dev, kRounds));
  std::printf("check plugin:fs|exists, unknown remote page (refused after 8 patterns): %.0f ns\n",
              check_ns(tables, "plugin:fs|exists", stranger, kRounds));
  std::printf("check plugin:window|close, refused (no row): %.0f ns\n",
              check_ns(tables, "plugin:window|close", local, kRounds));
  return 0;
}
