#pragma once
// The lawyer's case tree on the Processos page: the tree service's span answers, the search of one
// process by its court case number, and the listing of every process of the unfiltered tree.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/json.h"
#include "src/zavuzu/client.h"
#include "src/zavuzu/error.h"

namespace zavuzu::processos {

/// The Processos page: its search form and its top level of courts.
inline constexpr const char* kProcessosPath = "/habilus/myhabilus/myhabilus.aspx";
/// The tree service that answers the sections of a court and the processes of a section.
inline constexpr const char* kTreeElementsPath = "/habilus/Ajax/TreeElements.ashx";
/// The control-name prefix of the Processos page's search form.
inline constexpr const char* kFormPrefix = "ctl00$ctl00$Conteudo$cpHabilus$";

/// One span element of a tree answer.
struct TreeSpan {
  std::string id;    ///< trimmed, percent-decoded; never empty
  std::string text;  ///< element text (may be empty)
};

/// One process of the lawyer's tree; `id` and `uno` address its pages.
struct ProcessRef {
  std::string id;     ///< the process span's id
  std::string uno;    ///< the id of the section span the process was found under
  std::string label;  ///< the process span's text

  /// {"id", "uno", "label"}.
  framework::Json to_json() const;
};

/// A portal id as read from a page: trimmed, then percent-decoded once ("%" and two hexadecimal
/// digits become that byte, anything else stays), the bytes read as UTF-8 with U+FFFD for errors.
std::string decode_id(std::string_view raw);
/// A portal id put back into an address: every byte but ASCII letters and digits as "%XX".
std::string encode_id(std::string_view id);

/// POSTs the pairs to the tree service; the answer's body, or a failure (also for a non-2xx status).
Result<std::string> tree_elements(ZavuzuClient& client, const FormPairs& pairs);
/// The spans of class `cls` in document order; spans without a usable id are skipped.
std::vector<TreeSpan> parse_tree_spans(std::string_view html, std::string_view cls);
/// The court case number at the start of a process label ("1234/20.0T8LSB - Juízo ..." gives
/// "1234/20.0T8LSB"); a label without " - " is returned whole, trimmed.
std::string court_case_number_from_label(std::string_view label);
/// Submits the number through the search form and walks the filtered tree to the first process
/// whose label carries that number; nothing found is an empty optional.
Result<std::optional<ProcessRef>> search_by_process_number(ZavuzuClient& client, std::string_view number);
/// Every process of the unfiltered tree, in tree order (court, section, process).
Result<std::vector<ProcessRef>> list_active_processes(ZavuzuClient& client);

}  // namespace zavuzu::processos
