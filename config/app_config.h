#pragma once
// The compiled-in application context: identity, the main window, addresses, plug-in settings,
// package information, the window icon and the permission state.

#include <string_view>

#include "framework/app_context.h"
#include "base/result.h"

namespace config {

/// The settings the context is built from (the compiled-in build settings in the program).
struct BuildInputs {
  std::string_view frontend_host;
  std::string_view update_host;
  std::string_view updater_pubkey;
  std::string_view case_law_host;
  bool development = false;
};

/// The inputs of this build, from the compiled-in settings.
BuildInputs compiled_inputs();

/// Builds the whole application context once; an error text when a pattern, address or version
/// does not compile.
base::Result<framework::AppContext> build_context(const BuildInputs& inputs);

}  // namespace config
