#include "src/email/graph_sync.h"

#include <charconv>

#include "base/white_space.h"
#include "src/email/graph_request.h"
#include "src/email/graph_token.h"
#include "src/email/parse.h"
#include "src/email/rules.h"

namespace email::graph {
namespace {

using framework::Json;
using base::Result;

constexpr std::string_view kBackfill = "backfill:";
constexpr std::string_view kResume = "resume:";
constexpr std::string_view kStrict = "<";

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

/// The start date as the filters and the date test use it: trimmed, none when blank.
std::optional<std::string> given_since(const std::optional<std::string>& since) {
  if (!since) return std::nullopt;
  std::string_view t = base::trim_white_space(*since);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

/// The member as a text, or none.
const std::string* text_of(const Json& item, const char* name) {
  if (!item.is_object()) return nullptr;
  auto it = item.find(name);
  if (it == item.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

/// A position inside a page that the budget cut short.
struct Resume {
  std::size_t end = 0;   ///< items examined from the page's start
  std::string last_id;   ///< id of the last one examined ("" when it had none)
  std::string address;   ///< the page
};

std::string resume_cursor(const Resume& r) {
  return std::string(kResume) + std::to_string(r.end) + ":" + std::to_string(r.last_id.size()) + ":" + r.last_id +
         r.address;
}

std::optional<Resume> read_resume(std::string_view text) {
  text.remove_prefix(kResume.size());
  auto number = [&text](std::size_t& out) {
    auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + colon, out);
    if (ec != std::errc() || end != text.data() + colon) return false;
    text.remove_prefix(colon + 1);
    return true;
  };
  Resume r;
  std::size_t id_size = 0;
  if (!number(r.end) || !number(id_size) || id_size > text.size()) return std::nullopt;
  r.last_id = std::string(text.substr(0, id_size));
  r.address = std::string(text.substr(id_size));
  return r;
}

/// Fetches and parses one message.
Result<FetchedMail> fetch_message(const Settings& settings, const std::string& token, const GraphFolder& folder,
                                  const std::string& id) {
  auto raw = graph_bytes(settings, token, settings.graph_base + "/me/messages/" + id + "/$value");
  if (!raw.ok()) return base::err(raw.error());
  auto parsed = parse::parse_message(*raw);
  if (!parsed.ok()) return base::err(parsed.error());
  FetchedMail mail;
  mail.provider_message_id = id;
  mail.folder = folder.path;
  mail.folder_id = folder.id;
  mail.parsed = std::move(*parsed);
  mail.raw = std::move(*raw);
  return mail;
}

/// The "value" array of a page, or none.
const Json* items_of(const Json& page) {
  if (!page.is_object()) return nullptr;
  auto it = page.find("value");
  return it != page.end() && it->is_array() ? &*it : nullptr;
}

/// A link member of a page: none when absent or not a text; an error when it leaves the base.
Result<std::optional<std::string>> link_of(const Settings& settings, const Json& page, const char* name) {
  const std::string* link = text_of(page, name);
  if (!link) return std::optional<std::string>();
  if (!under_graph_base(settings, *link))
    return base::err("Microsoft Graph returned a link outside " + settings.graph_base);
  return std::optional<std::string>(*link);
}

Result<StepResult> backfill_step(const Settings& settings, const std::string& token, const GraphFolder& folder,
                                 std::string_view cursor, const std::optional<std::string>& since,
                                 std::size_t budget) {
  while (starts_with(cursor, kBackfill)) cursor.remove_prefix(kBackfill.size());
  // Messages received in the same second as the last one taken may not all have fitted on the
  // last page: they are asked for again (stored twice, they are only updated). A page made only
  // of that second would come back for ever, so the step after it asks strictly before it.
  const bool strict = starts_with(cursor, kStrict);
  if (strict) cursor.remove_prefix(kStrict.size());
  const std::string before(cursor);
  auto page = graph_get(settings, token, backfill_url(settings, folder.id, before, since, budget, !strict));
  if (!page.ok()) return base::err(page.error());
  const auto start = given_since(since);
  StepResult step;
  const Json* items = items_of(*page);
  std::optional<std::string> oldest;
  bool reached_start = false;
  std::size_t examined = 0;
  if (items) {
    for (const Json& item : *items) {
      // The page was asked for `budget` items; a longer one is read no further than that.
      if (examined == budget) break;
      ++examined;
      const std::string* id = text_of(item, "id");
      if (!id) continue;
      const std::string* received = text_of(item, "receivedDateTime");
      if (received && start && !rules::received_on_or_after(*received, *start)) {
        reached_start = true;
        break;
      }
      if (received) oldest = *received;
      auto mail = fetch_message(settings, token, folder, *id);
      if (!mail.ok()) return base::err(mail.error());
      step.items.push_back(std::move(*mail));
    }
  }
  const bool more = !reached_start && items && items->size() >= budget && oldest;
  if (!more) step.cursor = std::string();
  else if (!strict && *oldest == before) step.cursor = std::string(kBackfill) + std::string(kStrict) + before;
  else step.cursor = std::string(kBackfill) + *oldest;
  return step;
}

Result<StepResult> delta_step(const Settings& settings, const std::string& token, const GraphFolder& folder,
                              const std::optional<std::string>& cursor, const std::optional<std::string>& since,
                              std::size_t budget) {
  const std::string initial = initial_delta_url(settings, folder.id, since);
  std::string address = initial;
  std::optional<Resume> resume;
  if (cursor && starts_with(*cursor, kResume)) {
    resume = read_resume(*cursor);
    if (resume) address = resume->address;
  } else if (cursor) {
    address = *cursor;
  }
  // A stored cursor that does not lie under the Graph base is not followed: the feed restarts.
  if (address != initial && !under_graph_base(settings, address)) {
    address = initial;
    resume.reset();
  }
  int status = 0;
  auto page = graph_get(settings, token, address, &status);
  if (!page.ok() && status == 410 && address != initial) {
    // The delta link expired: the folder's change feed starts over.
    address = initial;
    resume.reset();
    page = graph_get(settings, token, address, &status);
  }
  if (!page.ok()) return base::err(page.error());
  auto next_link = link_of(settings, *page, "@odata.nextLink");
  if (!next_link.ok()) return base::err(next_link.error());
  auto delta_link = link_of(settings, *page, "@odata.deltaLink");
  if (!delta_link.ok()) return base::err(delta_link.error());

  const Json* items = items_of(*page);
  const std::size_t size = items ? items->size() : 0;
  std::size_t begin = 0;
  if (resume && items) {
    begin = std::min(resume->end, size);
    if (!resume->last_id.empty()) {
      // Go on after the last item taken; when the page no longer holds it, walk it again whole
      // (a message stored twice is only updated).
      begin = 0;
      for (std::size_t i = 0; i < size; ++i) {
        const std::string* id = text_of((*items)[i], "id");
        if (id && *id == resume->last_id) {
          begin = i + 1;
          break;
        }
      }
    }
  }
  const auto start = given_since(since);
  StepResult step;
  std::optional<std::string> oldest;
  std::size_t end = begin;
  for (; end < size && end - begin < budget; ++end) {
    const Json& item = (*items)[end];
    const std::string* id = text_of(item, "id");
    if (item.is_object() && item.contains("@removed")) {
      if (id) {
        FetchedMail removal;
        removal.provider_message_id = *id;
        removal.folder = folder.path;
        removal.folder_id = folder.id;
        removal.removed = true;
        step.items.push_back(std::move(removal));
      }
      continue;
    }
    if (!id) continue;
    const std::string* received = text_of(item, "receivedDateTime");
    if (received && start && !rules::received_on_or_after(*received, *start)) continue;
    if (received && (!oldest || *received < *oldest)) oldest = *received;
    auto mail = fetch_message(settings, token, folder, *id);
    if (!mail.ok()) return base::err(mail.error());
    step.items.push_back(std::move(*mail));
  }
  const bool cut = end < size;
  // A cut page is finished first, whatever its size: going on below the oldest date seen so far
  // would pass over its unexamined items that were received later.
  if (!cut && !*next_link && size >= kBackfillSwitch) {
    // Resumed pages were examined over several steps: the oldest date is the whole page's.
    if (begin > 0) {
      for (std::size_t i = 0; i < size; ++i) {
        const Json& item = (*items)[i];
        const std::string* received = text_of(item, "receivedDateTime");
        if (!received || !text_of(item, "id") || item.contains("@removed")) continue;
        if (start && !rules::received_on_or_after(*received, *start)) continue;
        if (!oldest || *received < *oldest) oldest = *received;
      }
    }
  }
  const bool switch_to_backfill = !cut && !*next_link && size >= kBackfillSwitch && oldest;
  if (switch_to_backfill) {
    step.cursor = std::string(kBackfill) + *oldest;
  } else if (cut) {
    Resume r;
    r.end = end;
    const std::string* last = end > 0 ? text_of((*items)[end - 1], "id") : nullptr;
    r.last_id = last ? *last : "";
    r.address = address;
    step.cursor = resume_cursor(r);
  } else if (*next_link) {
    step.cursor = **next_link;
  } else if (*delta_link) {
    step.cursor = **delta_link;
  } else if (resume) {
    // The rest of a cut page is taken and it named no link: the feed starts over next time.
    step.cursor = std::string();
  }
  return step;
}

}  // namespace

std::string initial_delta_url(const Settings& settings, const std::string& folder_id,
                              const std::optional<std::string>& since) {
  std::string url = settings.graph_base + "/me/mailFolders/" + folder_id + "/messages/delta?$select=id,receivedDateTime";
  if (auto start = given_since(since)) url += "&$filter=" + urlencoding("receivedDateTime ge " + *start + "T00:00:00Z");
  return url;
}

std::string backfill_url(const Settings& settings, const std::string& folder_id, const std::string& before,
                         const std::optional<std::string>& since, std::size_t page_size, bool inclusive) {
  std::string filter = (inclusive ? "receivedDateTime le " : "receivedDateTime lt ") + before;
  if (auto start = given_since(since)) filter += " and receivedDateTime ge " + *start + "T00:00:00Z";
  return settings.graph_base + "/me/mailFolders/" + folder_id + "/messages?$orderby=receivedDateTime desc&$top=" +
         std::to_string(page_size) + "&$filter=" + urlencoding(filter);
}

Result<StepResult> sync_folder(const Settings& settings, const std::string& access_token, const GraphFolder& folder,
                               const std::optional<std::string>& cursor, const std::optional<std::string>& since,
                               std::size_t budget) {
  if (cursor && starts_with(*cursor, kBackfill)) return backfill_step(settings, access_token, folder, *cursor, since, budget);
  return delta_step(settings, access_token, folder, cursor, since, budget);
}

Result<SyncResult> sync_folders(const Settings& settings, const EmailSecret& secret,
                                const std::vector<std::string>& selected,
                                const std::vector<std::pair<std::string, std::optional<std::string>>>& stored,
                                const std::optional<std::string>& since, std::size_t limit) {
  if (!std::holds_alternative<secrets::GraphSecret>(secret)) return base::err(kNotGraph);
  auto fresh = fresh_access(settings, secret);
  if (!fresh.ok()) return base::err(fresh.error());
  const std::string& token = fresh->access_token;
  auto folders = list_folders(settings, token);
  if (!folders.ok()) return base::err(folders.error());
  SyncResult out{{}, {}, std::move(fresh->secret)};
  for (const GraphFolder& folder : *folders) {
    if (std::find(selected.begin(), selected.end(), folder.id) == selected.end()) continue;
    if (out.items.size() >= limit) break;
    std::optional<std::string> cursor;
    for (const auto& [id, c] : stored) {
      if (id == folder.id) {
        cursor = c;
        break;
      }
    }
    auto step = sync_folder(settings, token, folder, cursor, since, limit - out.items.size());
    if (!step.ok()) return base::err(step.error());
    for (FetchedMail& m : step->items) out.items.push_back(std::move(m));
    if (step->cursor) out.cursors.emplace_back(folder.id, std::move(*step->cursor));
  }
  return out;
}

}  // namespace email::graph
