#include "src/email/graph_entry.h"

#include "src/email/graph_folders.h"
#include "src/email/graph_request.h"
#include "src/email/graph_token.h"
#include "src/email/ms_signin.h"

namespace email::graph {

base::Result<MailboxSync> sync_mailbox(const Settings& settings, const EmailSecret& secret,
                                            const std::vector<std::string>& selection,
                                            const std::vector<std::pair<std::string, std::optional<std::string>>>& stored,
                                            const std::optional<std::string>& since, std::size_t limit) {
  return sync_folders(settings, secret, selection, stored, since, limit);
}

base::Result<std::pair<std::vector<ListedFolder>, EmailSecret>> mailbox_folders(const Settings& settings,
                                                                                     const EmailSecret& secret) {
  auto listed = list_choices(conversation(settings), secret);
  if (!listed.ok()) return base::err(listed.error());
  std::vector<ListedFolder> folders;
  folders.reserve(listed->first.size());
  for (FolderChoice& c : listed->first) folders.push_back({std::move(c.id), std::move(c.name)});
  return std::make_pair(std::move(folders), std::move(listed->second));
}

base::Result<EmailSecret> test_mailbox(const Settings& given, const EmailSecret& secret) {
  const Settings settings = conversation(given);
  auto fresh = fresh_access(settings, secret);
  if (!fresh.ok()) return base::err(fresh.error());
  // The address is not compared with the stored one: reaching the profile is the proof.
  auto address = profile_address(settings, fresh->access_token);
  if (!address.ok()) return base::err(address.error());
  return std::move(fresh->secret);
}

}  // namespace email::graph
