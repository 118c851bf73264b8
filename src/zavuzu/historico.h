#pragma once
// The act history of a case (h.aspx): its grid pages, the next-page postback and the walk back to
// the first known act; and the act documents behind a history row's pop-up, saved as files.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "framework/json.h"
#include "platform/html/document.h"
#include "src/zavuzu/client.h"
#include "src/zavuzu/error.h"

namespace zavuzu::historico {

/// A walk that has followed this many next pages without reaching its end fails.
inline constexpr std::size_t kMaxHistoricoPages = 1000;
/// The document pop-up of an act.
inline constexpr const char* kPopupPath = "/habilus/myhabilus/ProcessosMandatario/DocHistoricoPopup.aspx?w=";
/// The page that serves one act document.
inline constexpr const char* kActoPath = "/habilus/myhabilus/ProcessosMandatario/ActoProcessual.aspx?w=";
/// Form names of the pop-up's two drop-down lists.
inline constexpr const char* kAttachmentsName = "lstAnexos";
inline constexpr const char* kDocumentsName = "ucActoView$ucDocumentosAto$ddlDocumentos";

/// One act of the history grid.
struct HistoricoRow {
  std::string reference;  ///< ASCII digits
  std::string name;
  std::optional<std::string> occurred_at;  ///< ISO timestamp
  std::optional<std::string> destination;
  std::optional<std::string> party_name;
  std::optional<std::string> quality;
  std::optional<std::string> popup_w;  ///< the pop-up link's token, as captured

  /// {"reference", "name", "occurredAt", "destination", "partyName", "quality", "popupW"}, absent
  /// members left out.
  framework::Json to_json() const;
};

/// One grid page: its rows and whether it offers a further page.
struct HistoricoPage {
  std::vector<HistoricoRow> rows;
  bool has_next = false;
};

/// Known act references, compared exactly.
using KnownReferences = std::unordered_set<std::string>;

/// The trimmed text, or absent when nothing is left.
std::optional<std::string> nonempty(const std::optional<std::string>& text);
/// Reads one grid page; a page without the grid has no rows.
HistoricoPage parse_historico_page(std::string_view html);
/// Sends the next-page postback built from the current page, to that page's final URL.
Result<PortalPage> post_next_page(ZavuzuClient& client, const PortalPage& current);
/// The rows from the top of the first page down to (not including) the first known reference,
/// following next pages as long as the grid offers them.
Result<std::vector<HistoricoRow>> walk_historico(ZavuzuClient& client, std::string_view id, std::string_view uno,
                                                 const KnownReferences& known);

/// One option of a drop-down list.
struct SelectOption {
  std::string value;  ///< never empty
  std::string text;   ///< normalised text
  bool selected = false;
};

/// One saved act document.
struct DownloadedAttachment {
  std::string name;             ///< display name
  std::filesystem::path path;   ///< the saved file
  std::uint32_t ordinal = 0;    ///< 0 for the act's first saved document, then 1, 2, ...

  /// {"name", "path", "ordinal"}; the path's invalid UTF-8 replaced by U+FFFD.
  framework::Json to_json() const;
};

/// The two lists of the document pop-up.
enum class PopupList { attachments, documents };

/// The state of one act's download while its pop-up is open.
class DownloadCtx {
 public:
  /// Starts on the pop-up as first received.
  DownloadCtx(ZavuzuClient& client, std::string popup_url, std::string page, std::string reference,
              std::filesystem::path folder);

  /// Saves the documents of the attachment the current page shows, labelled `label`.
  Result<void> push_ficheiros_or_single(const std::string& label, std::size_t attachment_count);

  /// The pop-up's final URL as first received.
  const std::string& popup_url() const { return popup_url_; }
  /// The pop-up as last received.
  const std::string& page() const { return page_; }
  /// Replaces the current page by a postback's answer.
  void set_page(std::string page) { page_ = std::move(page); }
  /// The documents saved so far, in saving order.
  std::vector<DownloadedAttachment>& outputs() { return outputs_; }

 private:
  /// Downloads one document and records it under `name`; a failure is dropped.
  void save_one(std::string_view w, std::string name);

  ZavuzuClient& client_;
  std::string popup_url_;
  std::string page_;
  std::string reference_;
  std::filesystem::path folder_;
  std::uint32_t ordinal_ = 0;  ///< the ordinal of the next saved document
  std::vector<DownloadedAttachment> outputs_;
};

/// Opens the act's pop-up and saves every document of every attachment into `folder`.
Result<std::vector<DownloadedAttachment>> download_attachments(ZavuzuClient& client, std::string_view popup_w,
                                                               std::string_view reference,
                                                               const std::filesystem::path& folder);
/// Chooses `value` in one list by postback; the answer's body.
Result<std::string> select_popup_option(ZavuzuClient& client, std::string_view popup_url, std::string_view html,
                                        std::string_view value, PopupList list);
/// The options with a value matching `selector`, in document order.
std::vector<SelectOption> parse_select_options(std::string_view html, std::string_view selector);
/// The value chosen in a list: the first selected option with a value, else the first option with one.
std::optional<std::string> selected_option_value(const platform::html::Document& doc, std::string_view form_name,
                                                 std::string_view element_id);
/// The w token of the first ActoProcessual link of the page.
std::optional<std::string> extract_acto_processual_w(std::string_view html);
/// Fetches one document and saves it; refuses the portal's error and login pages.
Result<std::filesystem::path> download_acto_pdf(ZavuzuClient& client, std::string_view w, std::string_view reference,
                                                std::uint32_t ordinal, const std::filesystem::path& folder);
/// Writes the bytes to a new file "zavuzu-{reference}-{ordinal}-XXXXXX.pdf" (owner-only) in `folder`.
Result<std::filesystem::path> persist_bytes(std::string_view bytes, std::string_view reference, std::uint32_t ordinal,
                                            const std::filesystem::path& folder);
/// The display name of a document from its attachment label and its option text.
std::string flattened_attachment_name(std::string_view label, std::string_view option_text, std::size_t attachments,
                                      std::size_t documents);

}  // namespace zavuzu::historico
