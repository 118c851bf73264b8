#include "framework/scope.h"

namespace framework::scope {

Result<void> check_fs_path(const AppHandle&, const std::vector<CommandGrant>&, const std::filesystem::path& path) {
  return err("forbidden path: " + path.string());
}

void admit_user_picked(const std::filesystem::path&) {}

}  // namespace framework::scope
