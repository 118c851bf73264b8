/*
 * Walks the portal's active cases and reports each one to the app as an event, between a "started"
 * event and a "done" event that are sent on success and failure alike. The anonymous helpers and
 * the ImportEvent factories build the payloads, emit sends them, and run_import sets their order.
 * Trouble with one case gives a warning and the walk goes on. Failure to open the session or list
 * the cases ends the run.
 */
#include "src/zavuzu/import.h"

#include <utility>

#include "src/zavuzu/parties.h"
#include "src/zavuzu/processos.h"

namespace zavuzu::import {
namespace {

using framework::Json;

ImportEvent tagged(const char* type) {
  ImportEvent e;
  e.payload = Json::object();
  e.payload["type"] = type;
  return e;
}

ImportEvent with_message(const char* type, const std::optional<std::string>& number, const std::string& message) {
  ImportEvent e = tagged(type);
  if (number) e.payload["courtCaseNumber"] = *number;
  e.payload["message"] = message;
  return e;
}

}  // namespace

ImportEvent ImportEvent::started() { return tagged("started"); }

ImportEvent ImportEvent::process(const std::string& court_case_number, const std::string& label,
                                 const std::vector<std::string>& lawyer_emails) {
  ImportEvent e = tagged("process");
  e.payload["courtCaseNumber"] = court_case_number;
  e.payload["label"] = label;
  Json emails = Json::array();
  for (const auto& m : lawyer_emails) emails.push_back(m);
  e.payload["lawyerEmails"] = std::move(emails);
  return e;
}

ImportEvent ImportEvent::warning(const std::optional<std::string>& court_case_number, const std::string& message) {
  return with_message("warning", court_case_number, message);
}

ImportEvent ImportEvent::error(const std::optional<std::string>& court_case_number, const std::string& message) {
  return with_message("error", court_case_number, message);
}

ImportEvent ImportEvent::done(std::uint32_t processes_emitted) {
  ImportEvent e = tagged("done");
  e.payload["processesEmitted"] = processes_emitted;
  return e;
}

void emit(const framework::AppHandle& app, ImportEvent event) {
  app.emit_or_warn(kImportEvent, std::move(event.payload));
}

Result<void> run_import(const framework::AppHandle& app, ZavuzuClient& client) {
  emit(app, ImportEvent::started());
  // Gives a failed run a closing event too, so a listener sees started, error, done with 0. Both
  // calls of it come before the loop, so no process event has been sent by then.
  auto fail = [&](const ZavuzuError& e) -> Result<void> {
    emit(app, ImportEvent::error(std::nullopt, e.message));
    emit(app, ImportEvent::done(0));
    return e;
  };
  if (auto s = client.ensure_session(); !s) return fail(s.error());
  auto list = processos::list_active_processes(client);
  if (!list) return fail(list.error());

  std::uint32_t emitted = 0;
  for (const auto& p : *list) {
    const std::string number = processos::court_case_number_from_label(p.label);
    if (number.empty()) {
      emit(app, ImportEvent::warning(std::nullopt, "skipping process with empty number: " + p.label));
      continue;
    }
    std::vector<std::string> emails;
    auto found = parties::fetch_mandatario_emails(client, p.id, p.uno);
    // A failed e-mail read still leads to a process event, with an empty address list, sent after
    // its warning.
    if (found)
      emails = std::move(*found);
    else
      emit(app, ImportEvent::warning(number, "failed to fetch Mandatário emails for " + number + ": " +
                                                 found.error().message));
    emit(app, ImportEvent::process(number, p.label, emails));
    // Skipped cases are not counted: of three cases, one without a number and one whose e-mail
    // read fails, two are emitted and "done" carries 2.
    ++emitted;
  }
  emit(app, ImportEvent::done(emitted));
  return {};
}

}  // namespace zavuzu::import
