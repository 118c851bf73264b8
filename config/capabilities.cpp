// The application's two capabilities: the main window's page, and the local updater.

#include "config/permissions.h"

namespace config {
namespace {

/// "path" scope values, in order.
std::vector<framework::Json> paths(std::initializer_list<const char*> values) {
  std::vector<framework::Json> out;
  for (const char* v : values) out.push_back(framework::Json{{"path", v}});
  return out;
}

/// Where the file plug-in may write: the page's document folders and the portal's download folder.
std::vector<framework::Json> write_paths() {
  return paths({"$APPCACHE/case_documents/*", "$APPCACHE/case_movement_attachments/*", "$APPCACHE/zavuzu/*",
                "$APPCACHE/document_versions", "$APPCACHE/document_versions/*"});
}

}  // namespace

std::vector<Capability> capabilities(std::string_view frontend_host, std::string_view case_law_host, Build build) {
  const std::string origin = "https://" + std::string(frontend_host);

  Capability main;
  main.identifier = "main-window";
  main.windows = {"main"};
  main.local = true;
  main.remote_urls = {origin, origin + "/*"};
  // The development server exists on the developer's machine only. On a user's machine anyone may
  // listen on that port, so a release build must not admit it.
  if (build == Build::development) {
    main.remote_urls.push_back("http://localhost:3001");
    main.remote_urls.push_back("http://localhost:3001/*");
  }
  // Scoped entries come in the order of the scope numbers they receive (1 to 7).
  main.permissions = {
      {"core:default", {}, {}},
      {"allow-zavuzu", {}, {}},
      {"allow-email", {}, {}},
      {"allow-set-file-readonly", {}, {}},
      {"dialog:allow-save", {}, {}},
      {"fs:default", {}, {}},
      {"opener:default", {}, {}},
      {"opener:allow-open-url", {framework::Json{{"url", "https://" + std::string(case_law_host) + "/*"}}}, {}},
      {"opener:allow-open-path",
       paths({"$APPCACHE/case_documents/*", "$APPCACHE/case_movement_attachments/*", "$APPCACHE/document_versions",
              "$APPCACHE/document_versions/*", "$HOME/**/*", "$DOWNLOAD/**/*", "$DOCUMENT/**/*", "$DESKTOP/**/*"}),
       {}},
      {"fs:write-all", write_paths(), {}},
      {"fs:allow-read-file", paths({"$APPCACHE/zavuzu/*"}), {}},
      {"fs:allow-exists", paths({"$APPCACHE/case_documents/*", "$APPCACHE/document_versions/*"}), {}},
      {"fs:allow-watch", paths({"$APPCACHE/case_documents/*"}), {}},
      {"fs:allow-stat", paths({"$APPCACHE/case_documents/*"}), {}},
      {"fs:scope", write_paths(), {}},
      {"fs:scope-app", {}, {}},
      {"os:default", {}, {}},
      {"process:default", {}, {}},
      {"store:default", {}, {}},
      {"updater:default", {}, {}},
      {"upload:default", {}, {}},
  };

  Capability updater;
  updater.identifier = "local-updater";
  updater.windows = {"main"};
  updater.local = true;
  updater.permissions = {{"updater:default", {}, {}}};

  return {std::move(main), std::move(updater)};
}

}  // namespace config
