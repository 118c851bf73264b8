#pragma once
// The synchronisation run of one mailbox (`email_sync`): one run per account at a time, the
// provider chosen by the stored secret's kind, at most 40 messages, everything stored in one
// cache step, the account's status set and the run reported as "email-sync" events.

#include <cstddef>
#include <string>

#include "framework/app_handle.h"
#include "base/result.h"
#include "src/email/graph_settings.h"
#include "src/email/imap_transport.h"
#include "src/email/state.h"

namespace email::sync {

/// The most messages one run fetches, over all folders.
inline constexpr std::size_t kRunBudget = 40;

/// The answer of a run whose account has no row (any more), as every account command answers.
inline constexpr const char* kMailboxNotFound = "mailbox not found";

/// The answer to a second run of an account whose run is in progress.
inline constexpr const char* kAlreadyRunning = "sync already running";

/// Runs one synchronisation of the account through its gate; "sync already running" at once
/// when one is in progress.
base::Result<void> run(const framework::AppHandle& app, EmailState& state, const std::string& account_id,
                            const imap::Options& options, const graph::Settings& graph);

/// The run itself, inside the gate.
base::Result<void> run_inner(const framework::AppHandle& app, EmailState& state, const std::string& account_id,
                                  const imap::Options& options, const graph::Settings& graph);

}  // namespace email::sync
