#pragma once
// Including this header puts the whole test program in a fresh anonymous session keyring before
// any test runs, so no key a test makes reaches the keyrings of the user running it.

#include <gtest/gtest.h>
#include <keyutils.h>

#include "platform/secret_store/secret_store.h"

namespace test_support {

/// Joins a fresh session keyring as the test program starts.
class FreshSessionKeyring : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_GE(keyctl_join_session_keyring(nullptr), 0) << "cannot join a session keyring";
    platform::secret_store::use_session_keyring_only(true);
  }
};

/// The registration; one per program however many files include this header.
inline const ::testing::Environment* const kFreshSessionKeyring =
    ::testing::AddGlobalTestEnvironment(new FreshSessionKeyring);

}  // namespace test_support
