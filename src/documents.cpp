/*
 * Changes the write permission of a file after checking where it really lies. Both the versions
 * folder and the requested path are resolved through links before they are compared, so the check
 * concerns real locations and both must exist. The command binding passes its two arguments on and
 * answers JSON null on success.
 */
#include "src/documents.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "base/os_error.h"

namespace app::documents {
namespace {

/// The absolute path with every link and "."/".." resolved; the place must exist.
base::Result<std::string> canonical(const std::string& path) {
  // A C string ends at the first NUL, so realpath would otherwise resolve a shortened path.
  if (path.find('\0') != std::string::npos) return base::err("file name contained an unexpected NUL byte");
  // With a null buffer realpath allocates the result, which must be released with free.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return base::err(base::os_error_with_code(errno));
  std::string out(resolved);
  std::free(resolved);
  return out;
}

/// Whether `path` is `folder` or lies below it, compared whole component by whole component.
bool inside(const std::string& path, const std::string& folder) {
  if (path == folder) return true;
  if (folder == "/") return true;
  // The slash test keeps siblings out: "/c/v2" starts with "/c/v", but its next character is '2'.
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

}  // namespace

mode_t readonly_mode(mode_t current, bool readonly) {
  // Drops the file type bits: 0100644 becomes 0644, then 0444 when locked; unlocking 0444 gives
  // 0666.
  const mode_t bits = current & 07777;
  return readonly ? (bits & ~static_cast<mode_t>(0222)) : (bits | 0222);
}

base::Result<void> set_file_readonly(const framework::AppHandle& app, const std::string& path, bool readonly) {
  auto cache = app.resolve(framework::BaseDirectory::AppCache);
  if (!cache) return base::err(cache.error());
  const std::string versions_dir = (*cache / "document_versions").string();
  auto versions = canonical(versions_dir);
  if (!versions) return base::err(versions.error());
  auto target = canonical(path);
  if (!target) return base::err(target.error());
  if (!inside(*target, *versions)) return base::err("Path is outside the document versions folder");
  struct stat st {};
  if (::stat(target->c_str(), &st) != 0) return base::err(base::os_error_with_code(errno));
  if (::chmod(target->c_str(), readonly_mode(st.st_mode, readonly)) != 0) return base::err(base::os_error_with_code(errno));
  return {};
}

void install(CommandHandlers& handlers) {
  handlers.set("set_file_readonly", [](const framework::AppHandle& app, const Args& args) -> Outcome {
    auto r = set_file_readonly(app, args.text(0), args.flag(1));
    if (!r) return base::err(r.error());
    return framework::Json(nullptr);
  });
}

}  // namespace app::documents
