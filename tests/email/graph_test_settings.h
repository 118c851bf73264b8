#pragma once
// The Microsoft settings with which the e-mail tests reach the fake Microsoft services: its
// addresses, the test CA, a client id, and a clock and sleeper the test steers.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "src/email/graph_settings.h"
#include "tests/support/fake_microsoft.h"
#include "tests/support/test_ca.h"

namespace test_support {

/// Settings pointing at `fake`; `now` gives the time, pauses are recorded in `pauses` when given.
inline email::graph::Settings fake_settings(const FakeMicrosoft& fake, std::function<std::int64_t()> now,
                                            std::vector<std::int64_t>* pauses = nullptr) {
  email::graph::Settings s;
  s.login_base = fake.login_base();
  s.graph_base = fake.graph_base();
  s.client_id = "5f0c1f7e-2b7a-4f0e-9d55-1b1d3c6a7e21";
  s.scope = "https://127.0.0.1:" + std::to_string(fake.port()) + "/Mail.Read offline_access";
  s.extra_ca_file = test_ca_file();
  s.now = std::move(now);
  s.sleep = [pauses](std::chrono::seconds d) {
    if (pauses) pauses->push_back(d.count());
  };
  return s;
}

}  // namespace test_support
