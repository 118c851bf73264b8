#pragma once
// A whole IMAP synchronisation of one mailbox against a scripted server, from a script text that
// the session fuzz harness and the unit tests share, and the properties every such run keeps.
//
// The script text is made of sections, each opened by a line "--- NAME" and holding the bytes up
// to the next such line:
//   limit      the run's budget (decimal; 40 when absent)
//   cursor     the INBOX's stored cursor: "uidvalidity highest backfill|- [delta cursor text]"
//   LIST       the untagged answer to LIST (one INBOX when absent)
//   SELECT     the untagged answer to SELECT ("* OK [UIDVALIDITY 9]" when absent)
//   SEARCH     the untagged answer to UID SEARCH ("* SEARCH 1 2 3" when absent)
//   FETCH      the answer to the batch UID FETCH
//   FETCH ONE  the answer to a UID FETCH of a single UID, "UIDN" standing for that UID
// Each answer is followed by "{tag} OK done" unless it names the tag itself as "TAG"; an answer
// holding "\x04" hangs up once the bytes before it are sent. The server serves a few connections
// in turn.

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/email/imap_sync.h"
#include "tests/email/scripted_imap.h"

namespace test_support {

/// The sections of a script text by name.
inline std::map<std::string, std::string> script_sections(std::string_view text) {
  std::map<std::string, std::string> out;
  std::string name;
  std::size_t body = std::string_view::npos;
  std::size_t pos = 0;
  auto close = [&](std::size_t end) {
    if (body != std::string_view::npos) out[name] = std::string(text.substr(body, end - body));
  };
  while (pos <= text.size()) {
    const bool line_start = pos == 0 || text[pos - 1] == '\n';
    if (line_start && text.substr(pos, 4) == "--- ") {
      close(pos);
      std::size_t end = text.find('\n', pos);
      if (end == std::string_view::npos) end = text.size();
      name = std::string(text.substr(pos + 4, end - pos - 4));
      if (!name.empty() && name.back() == '\r') name.pop_back();
      body = std::min(end + 1, text.size());
      pos = body;
      continue;
    }
    const std::size_t next = text.find('\n', pos);
    if (next == std::string_view::npos) break;
    pos = next + 1;
  }
  close(text.size());
  return out;
}

/// What a scripted run gave: the run's result and the command lines the server received.
struct ScriptedRun {
  base::Result<email::imap::MailboxBatch> batch = base::err("not run");
  std::vector<std::string> lines;
  std::size_t limit = 40;
};

/// The answer of the scripted server to one command line.
inline std::string scripted_answer(const std::map<std::string, std::string>& sections, const std::string& line) {
  const std::string tag = line.substr(0, line.find(' '));
  const auto section = [&](const std::string& name, const std::string& fallback) {
    auto it = sections.find(name);
    return it == sections.end() ? fallback : it->second;
  };
  const auto with_tag = [&](std::string answer) {
    if (const std::size_t end = answer.find(ScriptedImap::kHangUp); end != std::string::npos) {
      return answer.substr(0, end + 1);
    }
    if (answer.find("TAG") != std::string::npos) {
      for (std::size_t at = answer.find("TAG"); at != std::string::npos; at = answer.find("TAG", at + tag.size())) {
        answer.replace(at, 3, tag);
      }
      return answer;
    }
    return answer + tag + " OK done\r\n";
  };
  const std::string command = line.substr(std::min(line.size(), tag.size() + 1));
  if (command.rfind("LOGIN ", 0) == 0) return tag + " OK in\r\n";
  if (command.rfind("LIST ", 0) == 0) return with_tag(section("LIST", "* LIST () \"/\" INBOX\r\n"));
  if (command.rfind("SELECT ", 0) == 0) return with_tag(section("SELECT", "* OK [UIDVALIDITY 9] ok\r\n"));
  if (command.rfind("UID SEARCH ", 0) == 0) return with_tag(section("SEARCH", "* SEARCH 1 2 3\r\n"));
  if (command.rfind("UID FETCH ", 0) == 0) {
    const std::string set = command.substr(10, command.find(' ', 10) - 10);
    if (set.find(',') == std::string::npos && sections.count("FETCH ONE")) {
      std::string answer = sections.at("FETCH ONE");
      for (std::size_t at = answer.find("UIDN"); at != std::string::npos; at = answer.find("UIDN", at + set.size())) {
        answer.replace(at, 4, set);
      }
      return with_tag(answer);
    }
    return with_tag(section("FETCH", ""));
  }
  if (command == "LOGOUT") return "* BYE bye\r\n" + tag + " OK out\r\n" + std::string(1, ScriptedImap::kHangUp);
  return tag + " BAD unknown\r\n";
}

/// Runs one synchronisation of the selection {"INBOX"} against a server playing the script.
inline ScriptedRun run_script(std::string_view text, const email::imap::Options& options, int connections = 8) {
  const auto sections = script_sections(text);
  ScriptedRun run;
  if (auto it = sections.find("limit"); it != sections.end()) {
    std::size_t n = 0;
    for (char c : it->second) {
      if (c < '0' || c > '9') break;
      n = std::min<std::size_t>(n * 10 + static_cast<std::size_t>(c - '0'), 1000);
    }
    run.limit = std::max<std::size_t>(n, 1);
  }
  std::vector<std::pair<std::string, email::cache::FolderState>> stored;
  if (auto it = sections.find("cursor"); it != sections.end()) {
    email::cache::FolderState state;
    std::vector<std::string> words;
    std::string word;
    for (char c : it->second + " ") {
      if (c == ' ' || c == '\n' || c == '\r') {
        if (!word.empty()) words.push_back(std::move(word));
        word.clear();
      } else {
        word += c;
      }
    }
    const auto number = [](const std::string& w) -> std::optional<std::int64_t> {
      try {
        std::size_t used = 0;
        const long long v = std::stoll(w, &used);
        if (used == w.size()) return v;
      } catch (...) {
      }
      return std::nullopt;
    };
    if (words.size() >= 3) {
      state.uid_validity = number(words[0]);
      state.highest_uid = number(words[1]).value_or(0);
      state.backfill_uid = number(words[2]);
      if (words.size() >= 4) state.delta_cursor = words[3];
      stored.emplace_back("INBOX", state);
    }
  }
  ScriptedImap server([&sections](const std::string& line) { return scripted_answer(sections, line); }, connections);
  run.batch = email::imap::sync_folders(server.host_text(), "u", "p", {"INBOX"}, stored, std::nullopt, run.limit, options);
  run.lines = server.lines();
  return run;
}

/// The UID of an IMAP message id "{uidvalidity}:{uid}:{folder}"; none when it has another form.
inline std::optional<std::int64_t> uid_of(const std::string& message_id) {
  const std::size_t first = message_id.find(':');
  const std::size_t second = first == std::string::npos ? first : message_id.find(':', first + 1);
  if (second == std::string::npos) return std::nullopt;
  try {
    return std::stoll(message_id.substr(first + 1, second - first - 1));
  } catch (...) {
    return std::nullopt;
  }
}

/// The property every run keeps, or a text naming the one it broke: no more messages than the
/// budget, one outcome per UID (stored or passed over), and none outside the UIDs the run asked for.
inline std::optional<std::string> broken_property(const ScriptedRun& run) {
  if (!run.batch.ok()) return std::nullopt;
  std::set<std::int64_t> asked;
  for (const std::string& line : run.lines) {
    const std::size_t at = line.find(" UID FETCH ");
    if (at == std::string::npos) continue;
    const std::string set = line.substr(at + 11, line.find(' ', at + 11) - at - 11);
    for (std::size_t pos = 0; pos <= set.size();) {
      const std::size_t comma = std::min(set.find(',', pos), set.size());
      if (auto uid = uid_of("0:" + set.substr(pos, comma - pos) + ":")) asked.insert(*uid);
      pos = comma + 1;
    }
  }
  if (run.batch->messages.size() > run.limit) return "more messages than the budget";
  std::set<std::string> seen;
  for (const auto& m : run.batch->messages) {
    if (m.folder != "INBOX") return "a message of another folder";
    if (!seen.insert(m.provider_message_id).second) return "two messages with one UID";
    auto uid = uid_of(m.provider_message_id);
    if (!uid || !asked.count(*uid)) return "a message the run did not ask for";
  }
  for (const auto& p : run.batch->passed_over) {
    if (!seen.insert(p.message_id).second) return "a UID both stored and passed over, or passed over twice";
    auto uid = uid_of(p.message_id);
    if (!uid || !asked.count(*uid)) return "a pass-over of a UID the run did not ask for";
  }
  return std::nullopt;
}

}  // namespace test_support
