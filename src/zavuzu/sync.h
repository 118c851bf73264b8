#pragma once
// The case synchronisation: its "zavuzu-sync" progress events, the unread index, the step that
// synchronises one case and the run over the requested cases.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "framework/app_handle.h"
#include "framework/json.h"
#include "base/result.h"
#include "src/zavuzu/client.h"
#include "src/zavuzu/detail.h"
#include "src/zavuzu/error.h"
#include "src/zavuzu/historico.h"
#include "src/zavuzu/notifications.h"
#include "src/zavuzu/parties.h"

namespace zavuzu::sync {

/// The event name of the synchronisation's progress.
inline constexpr const char* kSyncEvent = "zavuzu-sync";

/// One payload of "zavuzu-sync": a JSON object whose first member "type" is the variant's tag.
struct SyncEvent {
  framework::Json payload;

  /// First event of a run.
  static SyncEvent started();
  /// The unread notifications read at the start of a run.
  static SyncEvent unread_notifications(const std::vector<notifications::NotificationRow>& rows);
  /// A requested case begins.
  static SyncEvent case_started(const std::string& case_id, const std::string& court_case_number);
  /// A case is passed over, with the reason.
  static SyncEvent case_skipped(const std::string& case_id, const std::string& reason);
  /// The number of new acts of a case.
  static SyncEvent case_movements_planned(const std::string& case_id, std::uint32_t total);
  /// A case's header; absent fields left out.
  static SyncEvent case_header(const std::string& case_id, const detail::CaseHeader& header);
  /// One party of a case.
  static SyncEvent party(const std::string& case_id, const parties::Party& party);
  /// One new act of a case.
  static SyncEvent movement(const std::string& case_id, const historico::HistoricoRow& row, bool is_unread,
                            bool will_fetch_attachments);
  /// One saved act document.
  static SyncEvent attachment(const std::string& case_id, const std::string& reference,
                              const historico::DownloadedAttachment& file);
  /// A warning, of a case or (no case id) of the run.
  static SyncEvent warning(const std::optional<std::string>& case_id, const std::string& message);
  /// A failure, of a case or (no case id) of the run.
  static SyncEvent error(const std::optional<std::string>& case_id, const std::string& message);
  /// A case was processed.
  static SyncEvent case_finished(const std::string& case_id);
  /// Last event of a run.
  static SyncEvent done(std::uint32_t cases_processed, std::uint32_t movements_emitted, std::uint32_t attachments_emitted);
};

/// Sends one event as "zavuzu-sync"; a delivery failure is logged and otherwise ignored.
void emit(const framework::AppHandle& app, SyncEvent event);

/// One requested case.
struct SyncCaseOptions {
  std::string case_id;
  std::string court_case_number;
  std::vector<std::string> known_references;
};

/// The argument of zavuzu_sync.
struct SyncOptions {
  bool fetch_unread = false;
  std::vector<SyncCaseOptions> cases;
};

/// Reads SyncOptions from an object or a two-element array; the JSON reader's complaint on failure.
base::Result<SyncOptions> parse_sync_options(const framework::Json& value);

/// Process numbers (trimmed) in order of first appearance, each with its unread act references.
using UnreadIndex = std::vector<std::pair<std::string, std::unordered_set<std::string>>>;

/// Builds the unread index from the notification rows.
UnreadIndex index_unread(const std::vector<notifications::NotificationRow>& rows);

/// The unread references of a case: the union over every index entry whose key matches the number.
std::unordered_set<std::string> unread_refs_for_case(const UnreadIndex& index, std::string_view court_case_number);

/// What the run lends to each case.
struct CaseContext {
  bool fetch_unread = false;
  const UnreadIndex* index = nullptr;
  std::filesystem::path folder;
  std::uint32_t* movements = nullptr;
  std::uint32_t* attachments = nullptr;
};

/// Synchronises one case: true when processed, false when skipped, or the error that ended it.
Result<bool> sync_one_case(const framework::AppHandle& app, ZavuzuClient& client, const SyncCaseOptions& c,
                           const CaseContext& ctx);

/// The attachments folder `$APPCACHE/zavuzu`, created when missing.
Result<std::filesystem::path> zavuzu_attachments_dir(const framework::AppHandle& app);

/// The whole run on the locked client; success or the error that stopped it before the case loop.
Result<void> run_sync(const framework::AppHandle& app, ZavuzuClient& client, SyncOptions options);

}  // namespace zavuzu::sync
