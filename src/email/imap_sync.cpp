#include "src/email/imap_sync.h"

#include <algorithm>
#include <charconv>
#include <set>
#include <utility>

#include "src/email/parse.h"
#include "src/email/passed_over.h"
#include "src/email/rules.h"

namespace email::imap {
namespace {

using Gaps = std::vector<std::pair<std::int64_t, std::int64_t>>;

// Marks a cursor text as a gap list; read_gaps takes a text without it as having no gaps.
constexpr std::string_view kGapsPrefix = "uid-gaps:";
/// More gaps than this are merged from the oldest up (their messages are fetched again, harmlessly).
constexpr std::size_t kMaxGaps = 256;

std::optional<std::int64_t> read_int(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be a number: "12x" stops early and is refused, as are an empty text, an
  // overflow and a negative value.
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

/// The gap (index) holding `uid`, if any; `gaps` ascending and disjoint.
std::optional<std::size_t> gap_of(const Gaps& gaps, std::int64_t uid) {
  // Finds the first gap starting at or above uid, so the one before it is the only candidate. For
  // gaps 100-104 and 200-210, uid 103 stops at the second and steps back to the first; uid 100
  // finds nothing before it, as the ends are exclusive.
  auto it = std::upper_bound(gaps.begin(), gaps.end(), uid,
                             [](std::int64_t u, const std::pair<std::int64_t, std::int64_t>& g) { return u <= g.first; });
  if (it == gaps.begin()) return std::nullopt;
  --it;
  if (uid > it->first && uid < it->second) return static_cast<std::size_t>(it - gaps.begin());
  return std::nullopt;
}

}  // namespace

Gaps read_gaps(const std::optional<std::string>& cursor) {
  Gaps gaps;
  if (!cursor || cursor->rfind(kGapsPrefix, 0) != 0) return gaps;
  std::string_view rest = std::string_view(*cursor).substr(kGapsPrefix.size());
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    const std::size_t dash = item.find('-');
    if (dash == std::string_view::npos) return {};
    auto lo = read_int(item.substr(0, dash));
    auto hi = read_int(item.substr(dash + 1));
    // A stored cursor is outside input too: both ends are non-negative, so hi - lo cannot overflow.
    if (!lo || !hi || *hi - *lo <= 1) return {};
    if (!gaps.empty() && *lo < gaps.back().second) return {};  // ascending and disjoint, or not ours
    gaps.emplace_back(*lo, *hi);
  }
  return gaps;
}

std::optional<std::string> write_gaps(const Gaps& gaps) {
  if (gaps.empty()) return std::nullopt;
  std::string out(kGapsPrefix);
  for (std::size_t i = 0; i < gaps.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(gaps[i].first) + "-" + std::to_string(gaps[i].second);
  }
  return out;
}

std::pair<std::vector<std::int64_t>, cache::FolderState> pick(std::vector<std::int64_t> uids,
                                                               const cache::FolderState& cursor, std::size_t limit,
                                                               Take take) {
  std::sort(uids.begin(), uids.end(), std::greater<>());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  const Gaps gaps = read_gaps(cursor.delta_cursor);
  const bool fresh = !cursor.backfill_uid.has_value();

  std::vector<std::int64_t> taken;
  // What the batch leaves behind in each gap, and above the old newest (a burst).
  std::vector<std::optional<std::int64_t>> lowest_taken_in_gap(gaps.size());
  std::vector<bool> left_in_gap(gaps.size(), false);
  std::optional<std::int64_t> lowest_taken_above;
  bool left_above = false;
  for (std::int64_t u : uids) {
    const bool above = u > cursor.highest_uid;
    const std::optional<std::size_t> gap = gap_of(gaps, u);
    if (take == Take::NewOnly && !above && !fresh) {
      if (gap) left_in_gap[*gap] = true;  // a gap waits for the older mail's turn, whole
      continue;
    }
    if (!(above || fresh || u < *cursor.backfill_uid || gap)) continue;
    const bool room = taken.size() < limit;
    if (room) taken.push_back(u);
    if (gap) {
      if (room) lowest_taken_in_gap[*gap] = u;
      else left_in_gap[*gap] = true;
    } else if (above && !fresh) {
      if (room) lowest_taken_above = u;
      else left_above = true;
    }
  }

  if (take == Take::NewOnly && taken.empty()) return std::make_pair(std::move(taken), cursor);
  cache::FolderState next;
  next.uid_validity = cursor.uid_validity;
  if (taken.empty()) {
    next.highest_uid = cursor.highest_uid;
    next.backfill_uid = 0;
    return std::make_pair(std::move(taken), std::move(next));
  }
  next.highest_uid = std::max(cursor.highest_uid, taken.front());
  next.backfill_uid = fresh ? taken.back() : std::min(*cursor.backfill_uid, taken.back());
  Gaps remaining;
  for (std::size_t i = 0; i < gaps.size(); ++i) {
    if (left_in_gap[i]) remaining.emplace_back(gaps[i].first, lowest_taken_in_gap[i].value_or(gaps[i].second));
  }
  if (left_above) remaining.emplace_back(cursor.highest_uid, *lowest_taken_above);
  std::sort(remaining.begin(), remaining.end());
  while (remaining.size() > kMaxGaps) {
    remaining[1].first = remaining[0].first;
    remaining.erase(remaining.begin());
  }
  next.delta_cursor = write_gaps(remaining);
  // Taking the new mail first leaves the older for later in the run; when the folder holds none,
  // the cursor says so at once, so that the folder is not selected again for nothing.
  if (take == Take::NewOnly && remaining.empty() && *next.backfill_uid > 0 &&
      std::none_of(uids.begin(), uids.end(), [&](std::int64_t u) { return u < *next.backfill_uid; })) {
    next.backfill_uid = 0;
  }
  return std::make_pair(std::move(taken), std::move(next));
}

namespace {

/// Selects the folder; its UIDVALIDITY (0 when the server names none). A NO or BAD completion
/// sets `refused` to its failure text instead.
base::Result<std::int64_t> select_folder(Session& session, const std::string& folder,
                                         std::optional<std::string>& refused, std::uint32_t* exists = nullptr) {
  if (auto invalid = validate_string(folder)) return base::err(*invalid);
  auto name = string_argument(folder);
  if (!name.ok()) return base::err(name.error());
  auto select = session.send("SELECT", {*name});
  if (!select.ok()) return base::err(select.error());
  std::int64_t uid_validity = 0;
  auto selected = session.complete(*select, [&](const Response& r) {
    if (auto v = parse_uid_validity(r)) uid_validity = *v;
    if (auto n = parse_exists(r); n && exists) *exists = *n;
  });
  if (!selected.ok()) return base::err(selected.error());
  if (selected->status != "OK") refused = failure_text(*selected);
  return uid_validity;
}

/// The batch of a folder the server refused: nothing of it is kept, and its cursor stays.
FolderBatch refused_folder(std::string failure) {
  FolderBatch batch;
  batch.refused = std::move(failure);
  return batch;
}

/// How the answer to one UID FETCH ended.
struct FetchEnd {
  enum Kind { Completed, Refused, Lost } kind = Completed;
  Completion completion;  ///< the tagged completion (Completed, Refused)
  std::string failure;    ///< the IMAP failure text (Refused, Lost)
  bool malformed = false;  ///< a response could not be taken apart: what followed it may be lost in it
};

/// What one FETCH of a folder takes the answers into: the UIDs still awaited and the batch.
struct FetchInto {
  const std::string& folder;
  std::int64_t uid_validity;
  std::set<std::int64_t>& wanted;
  FolderBatch& batch;

  void pass_over(std::int64_t uid, std::string reason) {
    wanted.erase(uid);
    batch.passed_over.push_back({folder, message_id(uid_validity, uid, folder), std::move(reason)});
  }
};

/// Sends one UID FETCH of `set` and reads its answer, taking each awaited UID's message once.
base::Result<FetchEnd> fetch_uids(Session& session, const std::string& set, FetchInto into) {
  auto fetch = session.send("UID FETCH " + set + " BODY.PEEK[]");
  if (!fetch.ok()) return FetchEnd{FetchEnd::Lost, {}, fetch.error()};
  bool malformed = false;
  for (;;) {
    auto response = session.read();
    if (!response.ok()) return FetchEnd{FetchEnd::Lost, {}, response.error(), malformed};
    if (response->kind == ResponseKind::Tagged && response->tag == *fetch) {
      Completion done = completion_of(*response);
      if (done.status == "OK") return FetchEnd{FetchEnd::Completed, std::move(done), {}, malformed};
      std::string failure = failure_text(done);
      return FetchEnd{FetchEnd::Refused, std::move(done), std::move(failure), malformed};
    }
    const bool too_big = response->dropped_literal;
    auto data = parse_fetch(std::move(*response));
    if (data && data->malformed) {
      // A FETCH that cannot be taken apart belongs to its message when its UID reads; without a
      // UID nothing tells which message it was, and the folder fails.
      if (!data->uid) return base::err("parse: a FETCH response without a readable UID");
      malformed = true;
      if (into.wanted.count(*data->uid)) into.pass_over(*data->uid, "a FETCH response that cannot be read");
      continue;
    }
    // One message per UID of the batch: a UID answered again, or one not asked for, is passed
    // over, and so is a response without UID or BODY[] (a flag update, say).
    if (!data || !data->uid || !into.wanted.count(*data->uid)) continue;
    const std::int64_t uid = *data->uid;
    if (too_big || (data->body && data->body->size() > kMaxMessageBytes)) {
      into.pass_over(uid, "content above the size bound");
      continue;
    }
    if (!data->body) continue;
    if (data->body->empty()) {
      into.pass_over(uid, "empty content");
      continue;
    }
    auto parsed = parse::parse_message(*data->body);
    if (!parsed.ok()) {
      into.pass_over(uid, "unreadable content");
      continue;
    }
    into.wanted.erase(uid);
    into.batch.messages.push_back(
        FetchedMail{message_id(into.uid_validity, uid, into.folder), into.folder, std::move(*parsed), std::move(*data->body)});
  }
}

/// Fetches the awaited UIDs again, newest first, one per command, on a new connection (and a
/// further one after each connection lost); a UID that fails on its own is passed over. A
/// refused SELECT on a new connection is the folder's refusal, answered as its failure text.
base::Result<std::optional<std::string>> fetch_one_by_one(Session& session, const Reconnect& reconnect,
                                                          FetchInto into) {
  const std::vector<std::int64_t> left(into.wanted.rbegin(), into.wanted.rend());
  session.close();
  for (std::int64_t uid : left) {
    if (!session.usable()) {
      auto fresh = reconnect();
      if (!fresh.ok()) return base::err(fresh.error());
      session = std::move(*fresh);
      std::optional<std::string> refused;
      auto uid_validity = select_folder(session, into.folder, refused);
      if (!uid_validity.ok()) return base::err(uid_validity.error());
      if (refused) return refused;
      if (*uid_validity != into.uid_validity) return base::err("the folder was renumbered during the run");
    }
    auto end = fetch_uids(session, std::to_string(uid), into);
    if (!end.ok()) return base::err(end.error());
    if (end->kind == FetchEnd::Completed || !into.wanted.count(uid)) continue;
    into.pass_over(uid, end->kind == FetchEnd::Lost ? "the connection ended during its fetch: " + end->failure
                                                    : "its fetch was refused: " + end->failure);
  }
  return std::optional<std::string>();
}

}  // namespace

base::Result<FolderBatch> sync_folder(Session& session, const std::string& folder,
                                           const std::optional<cache::FolderState>& stored,
                                           const std::optional<std::string>& since, std::size_t limit,
                                           const Reconnect& reconnect, Take take,
                                           const std::optional<HeldUids>& held) {
  // Select: the folder's UIDVALIDITY (0 when the server names none) decides whether the cursor holds.
  std::optional<std::string> refused;
  std::uint32_t exists = 0;
  auto selected = select_folder(session, folder, refused, &exists);
  if (!selected.ok()) return base::err(selected.error());
  if (refused) return refused_folder(std::move(*refused));
  const std::int64_t uid_validity = *selected;

  cache::FolderState cursor;
  cursor.uid_validity = uid_validity;
  if (stored && stored->uid_validity == uid_validity) cursor = *stored;

  auto criteria = rules::imap_search_criteria(since);
  if (!criteria.ok()) return base::err(criteria.error());
  auto search = session.send("UID SEARCH " + *criteria);
  if (!search.ok()) return base::err(search.error());
  std::vector<std::uint32_t> found;
  auto searched = session.complete(*search, [&](const Response& r) { parse_search(r, found); });
  if (!searched.ok()) return base::err(searched.error());
  if (searched->status != "OK") return refused_folder(failure_text(*searched));

  // Which of the UIDs the cache holds are still there: the search has no date, so that mail
  // older than the start date is not taken for gone. An empty answer while the folder has
  // messages tells nothing; so does a refused search.
  std::optional<PresentUids> present;
  if (held && held->uid_validity == uid_validity && held->lowest <= held->highest) {
    auto range = session.send("UID SEARCH UID " + std::to_string(held->lowest) + ":" + std::to_string(held->highest));
    if (!range.ok()) return base::err(range.error());
    std::vector<std::uint32_t> there;
    auto ranged = session.complete(*range, [&](const Response& r) { parse_search(r, there); });
    if (!ranged.ok()) return base::err(ranged.error());
    if (ranged->status == "OK" && !(there.empty() && exists > 0)) {
      present = PresentUids{folder, *held, std::vector<std::int64_t>(there.begin(), there.end())};
    }
  }

  std::vector<std::int64_t> uids(found.begin(), found.end());
  found = {};
  auto picked = pick(std::move(uids), cursor, limit, take);
  const std::vector<std::int64_t>& taken = picked.first;
  FolderBatch batch;
  batch.state = picked.second;
  batch.present = std::move(present);
  if (taken.empty()) return batch;

  std::string set;
  for (std::int64_t u : taken) {
    if (!set.empty()) set += ',';
    set += std::to_string(u);
  }
  // A taken UID that gets no answer at all (expunged meanwhile) yields no message; the cursor
  // moves over it all the same.
  std::set<std::int64_t> wanted(taken.begin(), taken.end());
  FetchInto into{folder, uid_validity, wanted, batch};
  auto end = fetch_uids(session, set, into);
  if (!end.ok()) return base::err(end.error());
  if (end->kind == FetchEnd::Completed && (!end->malformed || wanted.empty() || !reconnect)) return batch;
  // A NO for the batch, or a connection lost inside it, may be one message the server cannot
  // read: the UIDs not delivered are asked one by one, so that only that one is passed over. So
  // are those after a response that could not be taken apart (a literal shorter than it said
  // swallows the responses after it).
  // A BAD for the batch (or a NO with no way to ask again) refuses the folder as a whole.
  if (end->kind == FetchEnd::Refused && (end->completion.status != "NO" || !reconnect)) {
    return refused_folder(end->failure);
  }
  if (end->kind == FetchEnd::Lost && !reconnect) return base::err(end->failure);
  auto again = fetch_one_by_one(session, reconnect, into);
  if (!again.ok()) return base::err(again.error());
  if (*again) return refused_folder(std::move(**again));
  return batch;
}

namespace {

/// What a folder's STATUS tells of it: whether mail above its cursor may wait.
base::Result<bool> may_have_new_mail(Session& session, const std::string& folder,
                                     const std::optional<cache::FolderState>& cursor) {
  if (!cursor || !cursor->backfill_uid) return true;  // never fetched: all of it is new
  auto name = string_argument(folder);
  if (!name.ok()) return true;  // the SELECT refuses such a name, as the folder's own fault
  auto tag = session.send("STATUS", {*name, Argument{false, "(UIDNEXT UIDVALIDITY)"}});
  if (!tag.ok()) return base::err(tag.error());
  std::optional<StatusData> status;
  auto done = session.complete(*tag, [&](const Response& r) {
    if (auto s = parse_status(r)) status = s;
  });
  if (!done.ok()) return base::err(done.error());
  // A refused or incomplete answer tells nothing: the folder is looked at as before.
  if (done->status != "OK" || !status || !status->uid_next || !status->uid_validity) return true;
  if (cursor->uid_validity != static_cast<std::int64_t>(*status->uid_validity)) return true;
  return static_cast<std::int64_t>(*status->uid_next) - 1 > cursor->highest_uid;
}

/// True when the cursor still has older mail or gaps to take.
bool has_older_mail(const std::optional<cache::FolderState>& cursor) {
  return !cursor || !cursor->backfill_uid || *cursor->backfill_uid > 0 || !read_gaps(cursor->delta_cursor).empty();
}

}  // namespace

base::Result<MailboxBatch> sync_folders(const std::string& host, const std::string& username,
                                             const std::string& password, const std::vector<std::string>& selection,
                                             const std::vector<std::pair<std::string, cache::FolderState>>& stored,
                                             const std::optional<std::string>& since, std::size_t limit,
                                             const Options& options,
                                             const std::vector<std::pair<std::string, HeldUids>>& held) {
  const Reconnect reconnect = [&] { return connect(host, username, password, options); };
  auto session = reconnect();
  if (!session.ok()) return base::err(session.error());
  auto folders = list_folders(*session);
  if (!folders.ok()) return base::err(folders.error());

  // The selected folders in listing order, each with its cursor as the run moves it.
  struct Step {
    std::string folder;
    std::optional<cache::FolderState> cursor;
    std::optional<HeldUids> held;  // asked after once, at the folder's first step
    bool fresh_news = false;  // the STATUS showed mail above the cursor
    bool stepped = false;     // a new cursor is to be saved
    bool refused = false;
  };
  std::vector<Step> steps;
  for (const FolderChoice& folder : *folders) {
    if (std::find(selection.begin(), selection.end(), folder.id) == selection.end()) continue;
    bool listed_twice = false;
    for (const Step& s : steps) listed_twice = listed_twice || s.folder == folder.id;
    if (listed_twice) continue;
    Step step;
    step.folder = folder.id;
    for (const auto& [path, s] : stored) {
      if (path == folder.id) {
        step.cursor = s;
        break;
      }
    }
    for (const auto& [path, h] : held) {
      if (path == folder.id) step.held = h;
    }
    steps.push_back(std::move(step));
  }
  for (Step& step : steps) {
    auto news = may_have_new_mail(*session, step.folder, step.cursor);
    if (!news.ok()) return base::err(news.error());
    step.fresh_news = *news;
  }

  MailboxBatch batch;
  for (const std::string& id : selection) {
    const bool listed = std::any_of(steps.begin(), steps.end(), [&](const Step& s) { return s.folder == id; });
    if (!listed) batch.unlisted.push_back(id);
  }
  // First the new mail of every folder that has any, then gaps and older mail, each in listing order.
  for (const Take take : {Take::NewOnly, Take::Everything}) {
    for (Step& step : steps) {
      if (step.refused) continue;
      // Every folder gets its step while the budget lasts, as it always did; one whose new mail
      // was taken comes again only for older mail.
      if (take == Take::NewOnly ? !step.fresh_news : step.stepped && !has_older_mail(step.cursor)) continue;
      const std::size_t remaining = limit - std::min(limit, batch.messages.size());
      if (remaining == 0) break;
      // A folder fetched one by one may have left its last connection lost: the next one goes on a new one.
      if (!session->usable()) {
        auto fresh = reconnect();
        if (!fresh.ok()) return base::err(fresh.error());
        *session = std::move(*fresh);
      }
      auto got = sync_folder(*session, step.folder, step.cursor, since, remaining, reconnect, take,
                             std::exchange(step.held, std::nullopt));
      if (!got.ok()) return base::err(got.error());
      if (got->present) batch.present.push_back(std::move(*got->present));
      if (got->refused) {
        step.refused = true;
        batch.refused.emplace_back(step.folder, std::move(*got->refused));
        continue;
      }
      for (FetchedMail& m : got->messages) batch.messages.push_back(std::move(m));
      for (PassedOver& p : got->passed_over) batch.passed_over.push_back(std::move(p));
      step.cursor = std::move(got->state);
      step.stepped = true;
    }
  }
  // A folder refused after its new mail was taken keeps the cursor of that mail.
  for (Step& step : steps) {
    if (step.stepped) batch.states.emplace_back(step.folder, std::move(*step.cursor));
  }
  // The logout's outcome does not matter: everything is fetched.
  if (session->usable()) {
    if (auto tag = session->send("LOGOUT"); tag.ok()) (void)session->complete(*tag);
  }
  session->close();
  return batch;
}

}  // namespace email::imap
