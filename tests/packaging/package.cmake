# The Debian package: a release configuration built in its own folder, packaged, checked, installed,
# started and removed. It installs system-wide, so runs of it are serialised (see the script).
add_executable(desktop_entry_probe ${CMAKE_CURRENT_LIST_DIR}/desktop_entry_probe.cpp)
target_link_libraries(desktop_entry_probe PRIVATE PkgConfig::GTK3 PkgConfig::GIO)
add_test(NAME package_deb_test
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/package_test.sh
    ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/package-release ${PROJECT_VERSION} $<TARGET_FILE:desktop_entry_probe>)
set_tests_properties(package_deb_test PROPERTIES TIMEOUT 1500 RESOURCE_LOCK system_package)
