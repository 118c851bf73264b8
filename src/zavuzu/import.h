#pragma once
// The import of every active case of the lawyer's tree, reported as "zavuzu-import" events.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "framework/app_handle.h"
#include "framework/json.h"
#include "src/zavuzu/client.h"
#include "src/zavuzu/error.h"

namespace zavuzu::import {

/// The event name of the import's progress.
inline constexpr const char* kImportEvent = "zavuzu-import";

/// One payload of "zavuzu-import": a JSON object whose first member "type" is the variant's tag.
struct ImportEvent {
  framework::Json payload;

  /// First event of the run.
  static ImportEvent started();
  /// One process of the tree with its lawyers' e-mail addresses.
  static ImportEvent process(const std::string& court_case_number, const std::string& label,
                             const std::vector<std::string>& lawyer_emails);
  /// A process passed over or a failed e-mail read; without a number when there is none.
  static ImportEvent warning(const std::optional<std::string>& court_case_number, const std::string& message);
  /// The failure that ended the run.
  static ImportEvent error(const std::optional<std::string>& court_case_number, const std::string& message);
  /// Last event of the run.
  static ImportEvent done(std::uint32_t processes_emitted);
};

/// Sends one event as "zavuzu-import"; a delivery failure is logged and otherwise ignored.
void emit(const framework::AppHandle& app, ImportEvent event);

/// The whole import on the locked client; success or the error that ended it before the walk.
Result<void> run_import(const framework::AppHandle& app, ZavuzuClient& client);

}  // namespace zavuzu::import
