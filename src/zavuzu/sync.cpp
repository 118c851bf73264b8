/*
 * Reads a JSON request for court cases and carries them through the portal client one at a time,
 * reporting progress as JSON events. run_sync sends the opening event, reads the notification page
 * and folds it into an unread index, then lends that index, the attachments folder and two
 * counters to sync_one_case through CaseContext. Within a case the search comes first, because the
 * header, parties and history requests all need the process it finds. A failed header, party list
 * or download only produces a warning, while a failed search or history ends that case and the run
 * moves on to the next.
 */
#include "src/zavuzu/sync.h"

#include <algorithm>
#include <system_error>

#include "base/ascii.h"
#include "framework/json_reader.h"
#include "platform/http/status.h"
#include "src/zavuzu/html.h"
#include "src/zavuzu/processos.h"

namespace zavuzu::sync {
namespace {

using framework::Json;

// Wraps the reader's wording in an Error, so functions with different Result types can share it
// and the callbacks can take its text.
base::Error invalid_type(const Json& v, std::string_view expected) {
  return base::err(framework::json_reader::invalid_type(v, expected));
}

base::Error invalid_length(std::size_t n, std::string_view expected) {
  return base::err(framework::json_reader::invalid_length(n, expected));
}

// Nothing is coerced: the number 12 is refused rather than read as "12".
base::Result<std::string> read_string(const Json& v) {
  if (!v.is_string()) return invalid_type(v, "a string");
  return v.get<std::string>();
}

// One element that is not a string fails the whole list; an empty array gives an empty list.
base::Result<std::vector<std::string>> read_strings(const Json& v) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  std::vector<std::string> out;
  for (const auto& e : v) {
    auto s = read_string(e);
    if (!s) return base::err(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

/// Reads the members of a record given by name (object) or by position (array) into `read`, which
/// answers an error text or "" for each present member; absent members are named in order.
template <class Read>
base::Result<void> read_record(const Json& v, std::string_view record, const std::vector<const char*>& names,
                                    Read read) {
  // The callback receives the index into `names` in both forms, so the order of `names` is a
  // contract with the callback as well as the layout of the array form.
  if (v.is_array()) {
    // Checked before any read, so that v[i] below stays in range.
    if (v.size() < names.size())
      return invalid_length(v.size(), "struct " + std::string(record) + " with " + std::to_string(names.size()) +
                                          " elements");
    for (std::size_t i = 0; i < names.size(); ++i) {
      std::string e = read(i, v[i]);
      if (!e.empty()) return base::err(e);
    }
    // Surplus elements are reported only after the known positions were read, so a wrong type
    // among those is the complaint that wins.
    if (v.size() > names.size()) return invalid_length(v.size(), "fewer elements in array");
    return {};
  }
  if (!v.is_object()) return invalid_type(v, "struct " + std::string(record));
  std::vector<bool> seen(names.size(), false);
  for (const auto& [key, member] : v.items()) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      // A key that matches no name falls through the loop and is ignored.
      if (key != names[i]) continue;
      std::string e = read(i, member);
      if (!e.empty()) return base::err(e);
      seen[i] = true;
    }
  }
  // The first gap in the order of `names` is reported: {} read as SyncOptions complains about
  // `fetchUnread`, not `cases`. A member that is present but null counts as seen, so the callback
  // has to judge it.
  for (std::size_t i = 0; i < names.size(); ++i)
    if (!seen[i]) return base::err(std::string("missing field `") + names[i] + "`");
  return {};
}

base::Result<SyncCaseOptions> parse_case(const Json& v) {
  SyncCaseOptions c;
  auto r = read_record(v, "SyncCaseOptions", {"caseId", "courtCaseNumber", "knownReferences"},
                       [&](std::size_t i, const Json& m) -> std::string {
                         // Index 2 is the list of references; indexes 0 and 1 are both plain
                         // strings and share the path below.
                         if (i == 2) {
                           auto refs = read_strings(m);
                           if (!refs) return refs.error();
                           c.known_references = std::move(*refs);
                           return "";
                         }
                         auto s = read_string(m);
                         if (!s) return s.error();
                         (i == 0 ? c.case_id : c.court_case_number) = std::move(*s);
                         return "";
                       });
  if (!r) return base::err(r.error());
  return c;
}

/// Writes `value` under `key` when present.
void put(Json& j, const char* key, const std::optional<std::string>& value) {
  if (value) j[key] = *value;
}

// Each event factory below starts from this object, which is how the tag gets into every payload.
SyncEvent tagged(const char* type) {
  SyncEvent e;
  e.payload = Json::object();
  e.payload["type"] = type;
  return e;
}

/// The trimmed part before the first "-", or none when there is no hyphen.
std::optional<std::string> base_before_hyphen(std::string_view s) {
  // The first hyphen decides: "100/24-A-B" gives "100/24". A leading hyphen gives an empty string,
  // which is still a value and not "none".
  const std::size_t dash = s.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  return html::trim(s.substr(0, dash));
}

}  // namespace

SyncEvent SyncEvent::started() { return tagged("started"); }

// No rows still produce an event, with an empty array.
SyncEvent SyncEvent::unread_notifications(const std::vector<notifications::NotificationRow>& rows) {
  SyncEvent e = tagged("unreadNotifications");
  Json list = Json::array();
  for (const auto& r : rows) list.push_back(r.to_json());
  e.payload["notifications"] = std::move(list);
  return e;
}

SyncEvent SyncEvent::case_started(const std::string& case_id, const std::string& court_case_number) {
  SyncEvent e = tagged("caseStarted");
  e.payload["caseId"] = case_id;
  e.payload["courtCaseNumber"] = court_case_number;
  return e;
}

SyncEvent SyncEvent::case_skipped(const std::string& case_id, const std::string& reason) {
  SyncEvent e = tagged("caseSkipped");
  e.payload["caseId"] = case_id;
  e.payload["reason"] = reason;
  return e;
}

SyncEvent SyncEvent::case_movements_planned(const std::string& case_id, std::uint32_t total) {
  SyncEvent e = tagged("caseMovementsPlanned");
  e.payload["caseId"] = case_id;
  e.payload["total"] = total;
  return e;
}

// Only unset fields are left out; a field set to an empty string is written, so a receiver can
// tell the two apart.
SyncEvent SyncEvent::case_header(const std::string& case_id, const detail::CaseHeader& header) {
  SyncEvent e = tagged("caseHeader");
  e.payload["caseId"] = case_id;
  put(e.payload, "court", header.court);
  put(e.payload, "courtSection", header.court_section);
  put(e.payload, "species", header.species);
  put(e.payload, "actionValue", header.action_value);
  put(e.payload, "filedAt", header.filed_at);
  return e;
}

SyncEvent SyncEvent::party(const std::string& case_id, const parties::Party& party) {
  SyncEvent e = tagged("party");
  e.payload["caseId"] = case_id;
  e.payload["role"] = party.role;
  e.payload["name"] = party.name;
  put(e.payload, "taxId", party.nif);
  e.payload["zavuzuIntervenienteId"] = party.id;
  put(e.payload, "parentZavuzuIntervenienteId", party.parent);
  Json contacts = Json::array();
  for (const auto& c : party.contacts) contacts.push_back(c.to_json());
  e.payload["contacts"] = std::move(contacts);
  put(e.payload, "email", party.email);
  return e;
}

// The last flag announces an intention: the download comes after this event and may still end in a
// warning.
SyncEvent SyncEvent::movement(const std::string& case_id, const historico::HistoricoRow& row, bool is_unread,
                              bool will_fetch_attachments) {
  SyncEvent e = tagged("movement");
  e.payload["caseId"] = case_id;
  e.payload["reference"] = row.reference;
  put(e.payload, "occurredAt", row.occurred_at);
  e.payload["name"] = row.name;
  put(e.payload, "destination", row.destination);
  put(e.payload, "quality", row.quality);
  put(e.payload, "partyName", row.party_name);
  e.payload["isUnread"] = is_unread;
  e.payload["willFetchAttachments"] = will_fetch_attachments;
  return e;
}

// The case id and reference together tie the file to the movement event sent before it.
SyncEvent SyncEvent::attachment(const std::string& case_id, const std::string& reference,
                                const historico::DownloadedAttachment& file) {
  SyncEvent e = tagged("attachment");
  e.payload["caseId"] = case_id;
  e.payload["reference"] = reference;
  e.payload["ordinal"] = file.ordinal;
  e.payload["name"] = file.name;
  e.payload["path"] = file.to_json()["path"];  // the path's invalid UTF-8 already replaced
  return e;
}

SyncEvent SyncEvent::warning(const std::optional<std::string>& case_id, const std::string& message) {
  SyncEvent e = tagged("warning");
  if (case_id) e.payload["caseId"] = *case_id;
  e.payload["message"] = message;
  return e;
}

SyncEvent SyncEvent::error(const std::optional<std::string>& case_id, const std::string& message) {
  SyncEvent e = tagged("error");
  if (case_id) e.payload["caseId"] = *case_id;
  e.payload["message"] = message;
  return e;
}

SyncEvent SyncEvent::case_finished(const std::string& case_id) {
  SyncEvent e = tagged("caseFinished");
  e.payload["caseId"] = case_id;
  return e;
}

SyncEvent SyncEvent::done(std::uint32_t cases_processed, std::uint32_t movements_emitted,
                          std::uint32_t attachments_emitted) {
  SyncEvent e = tagged("done");
  e.payload["casesProcessed"] = cases_processed;
  e.payload["movementsEmitted"] = movements_emitted;
  e.payload["attachmentsEmitted"] = attachments_emitted;
  return e;
}

void emit(const framework::AppHandle& app, SyncEvent event) {
  app.emit_or_warn(kSyncEvent, std::move(event.payload));
}

// Both members are required by read_record, so the defaults in SyncOptions never stand in for a
// missing one.
base::Result<SyncOptions> parse_sync_options(const Json& value) {
  SyncOptions o;
  auto r = read_record(value, "SyncOptions", {"fetchUnread", "cases"}, [&](std::size_t i, const Json& m) -> std::string {
    if (i == 0) {
      if (!m.is_boolean()) return invalid_type(m, "a boolean").text;
      o.fetch_unread = m.get<bool>();
      return "";
    }
    if (!m.is_array()) return invalid_type(m, "a sequence").text;
    // Starts afresh, so that a second call for this member would replace the list instead of
    // adding to it.
    o.cases.clear();
    for (const auto& entry : m) {
      auto c = parse_case(entry);
      // One malformed case rejects the whole request, before any work has begun.
      if (!c) return c.error();
      o.cases.push_back(std::move(*c));
    }
    return "";
  });
  if (!r) return base::err(r.error());
  return o;
}

UnreadIndex index_unread(const std::vector<notifications::NotificationRow>& rows) {
  UnreadIndex index;
  for (const auto& row : rows) {
    std::string key = html::trim(row.processo);
    // A row lacking either value cannot be tied to an act of a case.
    if (key.empty() || row.referencia.empty()) continue;
    // A linear search over a vector keeps the order of first appearance. Keys are compared
    // exactly, so "1/24-a" and "1/24-A" get separate entries; the lookup ignores ASCII case and
    // joins them again.
    auto it = index.begin();
    for (; it != index.end(); ++it)
      if (it->first == key) break;
    if (it != index.end())
      it->second.insert(row.referencia);
    else
      index.emplace_back(std::move(key), std::unordered_set<std::string>{row.referencia});
  }
  return index;
}

std::unordered_set<std::string> unread_refs_for_case(const UnreadIndex& index, std::string_view court_case_number) {
  const std::string n = html::trim(court_case_number);
  const auto n_base = base_before_hyphen(n);
  std::unordered_set<std::string> out;
  // A key matches when it equals the number, when its part before the hyphen does, or when the
  // number's part before the hyphen equals the key. So "100/24" matches the key "100/24-B", and
  // "100/24-A" matches the key "100/24", but "100/24-A" does not match "100/24-B", because two
  // shortened forms are never compared with each other.
  for (const auto& [key, refs] : index) {
    bool match = base::equals_ascii_ci(key, n);
    if (!match) {
      if (auto k_base = base_before_hyphen(key)) match = base::equals_ascii_ci(*k_base, n);
    }
    if (!match && n_base) match = base::equals_ascii_ci(*n_base, key);
    // The loop goes on after a match, since several entries can belong to one case; the set drops
    // repeated references.
    if (match) out.insert(refs.begin(), refs.end());
  }
  return out;
}

Result<bool> sync_one_case(const framework::AppHandle& app, ZavuzuClient& client, const SyncCaseOptions& c,
                           const CaseContext& ctx) {
  const std::string& id = c.case_id;

  auto found = processos::search_by_process_number(client, c.court_case_number);
  if (!found) return found.error();
  // The search has two layers of result: an error ends the case, while an empty optional means it
  // ran and found nothing, which is only a skip.
  if (!*found) {
    emit(app, SyncEvent::case_skipped(id, "process not found in ZAVUZU Processos search"));
    return false;
  }
  const processos::ProcessRef process = std::move(**found);

  auto header = detail::fetch_case_header(client, process);
  // Three outcomes: a failed request is a warning and the case continues, a refusal skips the case
  // before parties or history are requested, and a header is sent on.
  if (!header) {
    emit(app, SyncEvent::warning(id, "failed to fetch case header: " + header.error().message));
  } else if (const auto* refusal = std::get_if<detail::HeaderRefusal>(&*header)) {
    emit(app, SyncEvent::case_skipped(id, refusal->reason));
    return false;
  } else {
    emit(app, SyncEvent::case_header(id, std::get<detail::CaseHeader>(*header)));
  }

  auto list = parties::fetch_parties(client, process.id, process.uno);
  if (!list) {
    emit(app, SyncEvent::warning(id, "failed to fetch parties: " + list.error().message));
  } else {
    for (const auto& p : *list) emit(app, SyncEvent::party(id, p));
  }

  const historico::KnownReferences known(c.known_references.begin(), c.known_references.end());
  // Without an index no act counts as unread.
  const auto unread = ctx.index ? unread_refs_for_case(*ctx.index, c.court_case_number)
                                : std::unordered_set<std::string>{};

  auto rows = historico::walk_historico(client, process.id, process.uno, known);
  // Nothing further can be done for the case without its rows, so this error is returned instead
  // of becoming a warning. Events already sent for the case stand.
  if (!rows) return rows.error();
  std::vector<historico::HistoricoRow> movements = std::move(*rows);
  // Events go out in the reverse of the order in which the walk returned the rows.
  std::reverse(movements.begin(), movements.end());
  // Sent before the first movement and counts every row, with or without a document link.
  emit(app, SyncEvent::case_movements_planned(id, static_cast<std::uint32_t>(movements.size())));

  for (const auto& row : movements) {
    const bool is_unread = !unread.empty() && unread.count(row.reference) > 0;
    // A link is required, and an unread act also needs the run's consent. With fetch_unread false,
    // an unread act that has a link is still announced, but its documents are not requested.
    const bool fetch = row.popup_w.has_value() && (!is_unread || ctx.fetch_unread);
    emit(app, SyncEvent::movement(id, row, is_unread, fetch));
    // The counters are optional, hence the null test here and for attachments.
    if (ctx.movements) ++*ctx.movements;
    if (!fetch) continue;
    auto files = historico::download_attachments(client, *row.popup_w, row.reference, ctx.folder);
    // A failed download costs only this act's files; the loop continues with the next act.
    if (!files) {
      emit(app, SyncEvent::warning(id, "failed to download attachments for " + row.reference + ": " +
                                           files.error().message));
    } else if (files->empty()) {
      emit(app, SyncEvent::warning(id, "movement " + row.reference +
                                           " has a Doc link but attachments were not downloadable"));
    } else {
      for (const auto& f : *files) {
        emit(app, SyncEvent::attachment(id, row.reference, f));
        // Counts files, not acts: one act with three files adds three.
        if (ctx.attachments) ++*ctx.attachments;
      }
    }
  }
  return true;
}

Result<std::filesystem::path> zavuzu_attachments_dir(const framework::AppHandle& app) {
  auto cache = app.resolve(framework::BaseDirectory::AppCache);
  if (!cache)
    return ZavuzuError::make(ZavuzuErrorCode::unexpected_response, "failed to resolve app cache dir: " + cache.error());
  std::filesystem::path dir = *cache / "zavuzu";
  std::error_code ec;
  // A directory that already exists is no error, so later runs reuse it.
  std::filesystem::create_directories(dir, ec);
  // A call without an error is not taken as proof: anything at this path other than a directory
  // becomes an error here.
  if (!ec && !std::filesystem::is_directory(dir, ec))
    ec = std::make_error_code(std::errc::not_a_directory);
  if (ec)
    return ZavuzuError::make(ZavuzuErrorCode::unexpected_response,
                             "failed to create zavuzu attachments dir: " + ec.message());
  return dir;
}

Result<void> run_sync(const framework::AppHandle& app, ZavuzuClient& client, SyncOptions options) {
  emit(app, SyncEvent::started());

  // Settled before the portal is contacted, so a run with nowhere to store files makes no request.
  auto folder = zavuzu_attachments_dir(app);
  if (!folder) return folder.error();

  // Listeners get an error and a closing event with zero counts, and the caller gets the same
  // error as the return value.
  if (auto s = client.ensure_session(); !s) {
    emit(app, SyncEvent::error(std::nullopt, s.error().message));
    emit(app, SyncEvent::done(0, 0, 0));
    return s.error();
  }

  std::vector<notifications::NotificationRow> rows;
  auto page = client.get_text(notifications::kNotificationsPath);
  // Doubles as the flag for the step below: empty means the page can be parsed.
  std::string failure;
  if (!page)
    failure = page.error().message;
  else if (!platform::http::is_success(page->status))
    failure = "NotCitIndex.aspx returned HTTP " + std::to_string(page->status) + " at " + page->url;
  if (failure.empty()) {
    rows = notifications::parse_notifications_grid(page->body);
    emit(app, SyncEvent::unread_notifications(rows));
  } else {
    emit(app, SyncEvent::warning(std::nullopt, "failed to fetch unread notifications: " + failure));
  }
  // Must outlive the case loop, since the context holds a pointer to it. After a failed fetch it
  // is built from no rows and is empty.
  const UnreadIndex index = index_unread(rows);

  std::uint32_t processed = 0, movements = 0, attachments = 0;
  // The values follow the member order of CaseContext; both counters point at locals of this call.
  CaseContext ctx{options.fetch_unread, &index, *folder, &movements, &attachments};
  for (const auto& c : options.cases) {
    emit(app, SyncEvent::case_started(c.case_id, c.court_case_number));
    auto outcome = sync_one_case(app, client, c, ctx);
    // An error is reported here and the loop continues. A false outcome needs no event, because
    // sync_one_case has already sent the reason for the skip.
    if (!outcome) {
      emit(app, SyncEvent::error(c.case_id, outcome.error().message));
    } else if (*outcome) {
      ++processed;
      emit(app, SyncEvent::case_finished(c.case_id));
    }
  }
  // With three cases, one skipped and one failed, the first count is 1, while the other two
  // include whatever the failed case emitted.
  emit(app, SyncEvent::done(processed, movements, attachments));
  // Failures of single cases reach the caller only as events, not through this result.
  return {};
}

}  // namespace zavuzu::sync
