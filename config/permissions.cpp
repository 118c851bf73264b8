// The application's permission state: the catalogues and the tables resolved from the capabilities.

#include "config/permissions.h"

namespace config {

base::Result<std::shared_ptr<framework::PermissionState>> build_permission_state(std::string_view frontend_host,
                                                                                      std::string_view case_law_host,
                                                                                      Build build) {
  auto state = std::make_shared<framework::PermissionState>();
  state->catalogues = permission_catalogues();
  auto tables = resolve_capabilities(capabilities(frontend_host, case_law_host, build), state->catalogues);
  if (!tables) return base::err("failed to build the permission tables: " + tables.error());
  state->tables = std::move(*tables);
  return state;
}

}  // namespace config
