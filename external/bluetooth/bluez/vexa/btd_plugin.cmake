# The daemon's plug-in interface (btd_plugin.h) and the UUID module (bt_uuid.*), shared by the two
# plug-ins and by the daemon stand-in that hosts them. Included, not added as a folder, so that
# whichever of them is configured first defines the targets.
include_guard(GLOBAL)
set(_btd_dir ${CMAKE_CURRENT_LIST_DIR})

# Plug-ins and host compile against the header; they link libdbus, GLib and libbluetooth (for its
# address type and str2ba) themselves.
add_library(addons_btd_plugin_interface INTERFACE)
add_library(addons::btd_plugin_interface ALIAS addons_btd_plugin_interface)
target_include_directories(addons_btd_plugin_interface INTERFACE ${_btd_dir})
target_link_libraries(addons_btd_plugin_interface INTERFACE PkgConfig::DBUS PkgConfig::GLIB
  PkgConfig::BLUETOOTH)

# Compiled into each user with hidden visibility: nobody exports it.
add_library(addons_btd_uuid STATIC ${_btd_dir}/bt_uuid.cpp)
add_library(addons::btd_uuid ALIAS addons_btd_uuid)
target_link_libraries(addons_btd_uuid PUBLIC addons::btd_plugin_interface)

if(BUILD_TESTING)
  add_executable(btd_uuid_test ${_btd_dir}/bt_uuid_test.cpp)
  target_link_libraries(btd_uuid_test PRIVATE addons::btd_uuid GTest::gtest_main)
  add_test(NAME btd.uuid COMMAND btd_uuid_test)
  addons_c_header_test(btd_plugin ${_btd_dir}/btd_plugin.h ${_btd_dir})
  target_link_libraries(btd_plugin_compiles_as_c PRIVATE addons::btd_plugin_interface)
endif()
