#include "src/email/graph_sync.h"

#include <algorithm>
#include <unordered_set>

#include "base/white_space.h"
#include "src/email/graph_cursor.h"
#include "src/email/graph_request.h"
#include "src/email/graph_token.h"
#include "src/email/parse.h"
#include "src/email/passed_over.h"
#include "src/email/rules.h"

namespace email::graph {
namespace {

using framework::Json;
using base::Result;

/// The largest page Graph serves: a backfill page asks for no more.
constexpr std::size_t kMaxPage = 1000;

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

bool is_removal(const Json& item) { return item.is_object() && item.contains("@removed"); }

/// What every step of one folder shares.
struct FolderStep {
  const Settings& settings;
  const std::string& token;
  const GraphFolder& folder;
  std::optional<std::string> since;
};

FetchedMail item_of(const FolderStep& s, const std::string& id) {
  FetchedMail mail;
  mail.provider_message_id = id;
  mail.folder = s.folder.path;
  mail.folder_id = s.folder.id;
  return mail;
}

FetchedMail removal_of(const FolderStep& s, const std::string& id) {
  FetchedMail mail = item_of(s, id);
  mail.removed = true;
  return mail;
}

/// A warning about the folder itself, written when the run is stored.
FetchedMail folder_warning(const FolderStep& s, std::string text) {
  FetchedMail mail = item_of(s, "");
  mail.passed_over = std::move(text);
  return mail;
}

/// Fetches and parses one message. A fault that belongs to this message alone gives it back
/// passed over: gone (404, 410: like a removal), refused otherwise, empty, too big or unreadable.
/// A fault of the service or the connection (5xx, throttling past its retries, a refused token,
/// no answer) is the run's.
Result<FetchedMail> fetch_message(const FolderStep& s, const std::string& id) {
  FetchedMail mail = item_of(s, id);
  int status = 0;
  auto raw = graph_bytes(s.settings, s.token, s.settings.graph_base + "/me/messages/" + id + "/$value", &status);
  if (!raw.ok()) {
    if (status == 404 || status == 410) {
      mail.removed = true;
      mail.passed_over = raw.error();
    } else if (status >= 400 && status < 500 && status != 401 && status != 429) {
      mail.passed_over = raw.error();
    } else if (raw.error().find("): answer body larger than ") != std::string::npos) {
      mail.passed_over = "content larger than 128 MiB";
    } else {
      return base::err(raw.error());
    }
    return mail;
  }
  if (raw->empty()) {
    mail.passed_over = "empty content";
    return mail;
  }
  if (raw->size() > kMaxMessageBytes) {
    mail.passed_over = "content larger than 128 MiB";
    return mail;
  }
  auto parsed = parse::parse_message(*raw);
  if (!parsed.ok()) {
    mail.passed_over = parsed.error();
    return mail;
  }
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
  if (link->size() > kMaxCursorLink) return base::err("Microsoft Graph returned a link longer than 1 MiB");
  return std::optional<std::string>(*link);
}

/// Items that take a place of the budget: all but the warnings about a folder.
std::size_t counted(const std::vector<FetchedMail>& items) {
  std::size_t n = 0;
  for (const FetchedMail& m : items) n += !m.provider_message_id.empty();
  return n;
}

/// The ids examined on a page before a cut that an earlier version stored as its last item.
void examined_before(const Json& items, const std::pair<std::size_t, std::string>& after,
                     std::unordered_set<std::string>& examined) {
  std::size_t begin = std::min(after.first, items.size());
  if (!after.second.empty()) {
    begin = 0;  // the page no longer holds it: walked again whole (stored twice, a message is updated)
    for (std::size_t i = 0; i < items.size(); ++i) {
      const std::string* id = text_of(items[i], "id");
      if (id && *id == after.second) {
        begin = i + 1;
        break;
      }
    }
  }
  for (std::size_t i = 0; i < begin; ++i)
    if (const std::string* id = text_of(items[i], "id")) examined.insert(*id);
}

/// One page of the folder's change feed, at most `budget` items taken. A page larger than asked
/// for is returned to: the ids examined on it stay in the cursor and are skipped, whatever
/// order the page comes back in. A first page too big for the feed (kBackfillSwitch items or
/// more, no next page) turns into a backfill from its newest message, its delta link kept.
Result<void> delta_step(const FolderStep& s, FolderCursor& cursor, bool& changed, std::vector<FetchedMail>& out,
                        std::size_t budget) {
  const bool backfilling = cursor.backfill.has_value();
  const std::string initial = initial_delta_url(s.settings, s.folder.id, s.since);
  FeedPosition& feed = *cursor.feed;
  std::string address = feed.address.empty() ? initial : feed.address;
  std::unordered_set<std::string> examined(feed.examined.begin(), feed.examined.end());
  std::optional<std::pair<std::size_t, std::string>> after = feed.after;
  // A stored cursor that does not lie under the Graph base is not followed: the feed restarts
  // (a link kept beside a backfill is dropped, as when it expires).
  if (address != initial && !under_graph_base(s.settings, address)) {
    if (backfilling) {
      cursor.feed.reset();
      changed = true;
      return {};
    }
    address = initial;
    examined.clear();
    after.reset();
  }
  int status = 0;
  auto page = graph_get(s.settings, s.token, address, &status, budget);
  if (!page.ok() && status == 410 && address != initial) {
    if (backfilling) {
      // The link kept beside the backfill expired: the backfill goes on, and the folder starts
      // over when it ends.
      cursor.feed.reset();
      changed = true;
      return {};
    }
    address = initial;  // the delta link expired: the folder's change feed starts over
    examined.clear();
    after.reset();
    page = graph_get(s.settings, s.token, address, &status, budget);
  }
  if (!page.ok()) return base::err(page.error());
  auto next_link = link_of(s.settings, *page, "@odata.nextLink");
  if (!next_link.ok()) return base::err(next_link.error());
  auto delta_link = link_of(s.settings, *page, "@odata.deltaLink");
  if (!delta_link.ok()) return base::err(delta_link.error());
  static const Json kNone = Json::array();
  const Json& items = items_of(*page) ? *items_of(*page) : kNone;
  if (after) examined_before(items, *after, examined);

  if (!backfilling && !*next_link && items.size() >= kBackfillSwitch) {
    // Too big to take through the feed: its messages are walked newest first from the newest
    // on this page (later ones come through the kept delta link); only its removals are taken here.
    std::optional<std::string> newest;
    std::size_t removals = 0;
    for (const Json& item : items) {
      const std::string* id = text_of(item, "id");
      if (!id || examined.count(*id)) continue;
      if (is_removal(item)) {
        ++removals;
        continue;
      }
      const std::string* received = text_of(item, "receivedDateTime");
      if (!received || (s.since && !rules::received_on_or_after(*received, *s.since))) continue;
      if (!newest || *newest < *received) newest = *received;
    }
    if (newest && removals <= budget) {
      std::unordered_set<std::string> now;
      for (const Json& item : items) {
        const std::string* id = text_of(item, "id");
        if (id && is_removal(item) && !examined.count(*id) && now.insert(*id).second) out.push_back(removal_of(s, *id));
      }
      cursor.backfill = BackfillPosition{*newest, false, {}};
      if (*delta_link) cursor.feed = FeedPosition{**delta_link, {}, std::nullopt};
      else cursor.feed.reset();
      changed = true;
      return {};
    }
  }

  std::unordered_set<std::string> now;
  std::vector<std::string> order;  // the ids examined in this step, in page order
  bool cut = false;
  for (const Json& item : items) {
    const std::string* id = text_of(item, "id");
    if (!id) continue;  // nothing to take, nothing to remember
    if (examined.count(*id) || now.count(*id)) continue;
    if (now.size() == budget) {
      cut = true;
      break;
    }
    now.insert(*id);
    order.push_back(*id);
    if (is_removal(item)) {
      out.push_back(removal_of(s, *id));
      continue;
    }
    const std::string* received = text_of(item, "receivedDateTime");
    if (received && s.since && !rules::received_on_or_after(*received, *s.since)) continue;
    auto mail = fetch_message(s, *id);
    if (!mail.ok()) return base::err(mail.error());
    out.push_back(std::move(*mail));
  }
  if (cut) {
    if (examined.size() + order.size() <= kMaxExaminedIds && address.size() <= kMaxCursorLink) {
      FeedPosition resume{address, std::vector<std::string>(examined.begin(), examined.end()), std::nullopt};
      for (std::string& id : order) resume.examined.push_back(std::move(id));
      cursor.feed = std::move(resume);
      changed = true;
      return {};
    }
    out.push_back(folder_warning(s, "a change feed page of more than " + std::to_string(kMaxExaminedIds) +
                                        " items: its items not yet examined are passed over"));
  }
  if (*next_link) {
    cursor.feed = FeedPosition{**next_link, {}, std::nullopt};
  } else if (*delta_link) {
    cursor.feed = FeedPosition{**delta_link, {}, std::nullopt};
  } else if (!examined.empty() || after || cut) {
    cursor.feed = FeedPosition{};  // a returned-to page named no link: the feed starts over
  } else {
    return {};  // no link: the stored cursor stays
  }
  changed = true;
  return {};
}

/// One page of older messages, newest first, received at or before the position's date-time
/// (before it, when strict). The ids already taken in that second are skipped without a request;
/// the page asks for their count + budget, at most Graph's page maximum. When more messages
/// than that share one second, the walk goes on strictly before it, with a warning.
Result<void> backfill_step(const FolderStep& s, FolderCursor& cursor, bool& changed, std::vector<FetchedMail>& out,
                           std::size_t budget) {
  const BackfillPosition& at = *cursor.backfill;
  const std::unordered_set<std::string> known(at.known.begin(), at.known.end());
  const std::size_t held = std::min(known.size(), kMaxPage - 1);
  const std::size_t take = std::min(budget, kMaxPage - held);
  const std::size_t top = held + take;
  auto page = graph_get(s.settings, s.token, backfill_url(s.settings, s.folder.id, at.before, s.since, top, !at.strict));
  if (!page.ok()) return base::err(page.error());
  const Json* items = items_of(*page);
  std::optional<std::string> oldest;
  std::vector<std::pair<std::string, std::string>> taken;  // received, id
  std::unordered_set<std::string> now;
  bool reached_start = false;
  if (items) {
    for (const Json& item : *items) {
      const std::string* id = text_of(item, "id");
      if (!id || known.count(*id) || now.count(*id)) continue;
      const std::string* received = text_of(item, "receivedDateTime");
      if (received && s.since && !rules::received_on_or_after(*received, *s.since)) {
        reached_start = true;
        break;
      }
      if (now.size() == take) break;  // the page was asked for no more
      now.insert(*id);
      if (received) {
        if (!oldest || *received < *oldest) oldest = *received;
        taken.emplace_back(*received, *id);
      }
      auto mail = fetch_message(s, *id);
      if (!mail.ok()) return base::err(mail.error());
      out.push_back(std::move(*mail));
    }
  }
  changed = true;
  const bool more = !reached_start && items && items->size() >= top && oldest;
  if (!more) {
    cursor.backfill.reset();  // done: the kept link goes on, or the folder starts afresh
    return {};
  }
  BackfillPosition next{*oldest, false, {}};
  if (!at.strict && *oldest == at.before) next.known = at.known;
  for (auto& [received, id] : taken)
    if (received == *oldest) next.known.push_back(std::move(id));
  if (next.known.size() >= kMaxPage) {
    out.push_back(folder_warning(s, "more than " + std::to_string(kMaxPage - 1) + " messages received at " + *oldest +
                                        ": the rest of that second is passed over"));
    next = BackfillPosition{*oldest, true, {}};
  }
  cursor.backfill = std::move(next);
  return {};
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
  const FolderStep step{settings, access_token, folder, given_since(since)};
  FolderCursor at = read_cursor(cursor);
  bool changed = false;
  StepResult result;
  if (at.feed) {
    auto done = delta_step(step, at, changed, result.items, budget);
    if (!done.ok()) return base::err(done.error());
  }
  const std::size_t used = counted(result.items);
  if (at.backfill && used < budget) {
    auto done = backfill_step(step, at, changed, result.items, budget - used);
    if (!done.ok()) return base::err(done.error());
  }
  if (changed) result.cursor = write_cursor(at);
  return result;
}

Result<SyncResult> sync_folders(const Settings& given, const EmailSecret& secret,
                                const std::vector<std::string>& selected,
                                const std::vector<std::pair<std::string, std::optional<std::string>>>& stored,
                                const std::optional<std::string>& since, std::size_t limit) {
  if (!std::holds_alternative<secrets::GraphSecret>(secret)) return base::err(kNotGraph);
  // The run's requests share one client and so its kept connections, closed when the run ends.
  const Settings settings = conversation(given);
  auto fresh = fresh_access(settings, secret);
  if (!fresh.ok()) return base::err(fresh.error());
  const std::string& token = fresh->access_token;
  auto folders = list_folders(settings, token);
  if (!folders.ok()) return base::err(folders.error());
  SyncResult out{{}, {}, std::move(fresh->secret)};
  const std::optional<std::string> start = given_since(since);

  struct Walked {
    const GraphFolder* folder;
    FolderCursor cursor;
    bool changed = false;
  };
  std::vector<Walked> walked;
  for (const GraphFolder& folder : *folders) {
    if (std::find(selected.begin(), selected.end(), folder.id) == selected.end()) continue;
    std::optional<std::string> cursor;
    for (const auto& [id, c] : stored) {
      if (id == folder.id) {
        cursor = c;
        break;
      }
    }
    walked.push_back({&folder, read_cursor(cursor)});
  }
  // First every folder's changes, one page each in listing order, so that new mail anywhere is
  // taken in the first run after it arrives; then what the budget leaves goes to older messages.
  std::size_t used = 0;
  for (const bool changes : {true, false}) {
    for (Walked& w : walked) {
      if (used >= limit) break;
      if (changes ? !w.cursor.feed : !w.cursor.backfill) continue;
      const FolderStep step{settings, token, *w.folder, start};
      auto done = changes ? delta_step(step, w.cursor, w.changed, out.items, limit - used)
                          : backfill_step(step, w.cursor, w.changed, out.items, limit - used);
      if (!done.ok()) return base::err(done.error());
      used = counted(out.items);
    }
  }
  for (Walked& w : walked)
    if (w.changed) out.cursors.emplace_back(w.folder->id, write_cursor(w.cursor));
  return out;
}

}  // namespace email::graph
