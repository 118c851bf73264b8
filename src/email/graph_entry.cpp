#include "src/email/graph_entry.h"

namespace email::graph {
namespace {

constexpr const char* kUnavailable = "Microsoft 365 mailboxes are not available in this build";

}  // namespace

framework::Result<MailboxSync> sync_mailbox(const EmailSecret&, const std::vector<std::string>&,
                                            const std::vector<std::pair<std::string, std::optional<std::string>>>&,
                                            const std::optional<std::string>&, std::size_t) {
  return framework::err(kUnavailable);
}

framework::Result<std::pair<std::vector<ListedFolder>, EmailSecret>> mailbox_folders(const EmailSecret&) {
  return framework::err(kUnavailable);
}

framework::Result<EmailSecret> test_mailbox(const EmailSecret&) { return framework::err(kUnavailable); }

}  // namespace email::graph
