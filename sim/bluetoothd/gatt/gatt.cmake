# The tests of the GATT side of the daemon stand-in: the attribute server's rules in-process, the
# GATT part of the plug-in interface (host/gatt_exports.cpp) and of the control interface.
# Included from ../CMakeLists.txt once the layer and harness targets exist.
set(_gatt ${CMAKE_CURRENT_LIST_DIR})

# The room's own rules in-process, and the control surface on a real bus.
add_executable(bluetoothd_gatt_test
  ${_gatt}/attribute_database_test.cpp ${_gatt}/att_client_test.cpp
  ${_gatt}/notification_queue_test.cpp ${_gatt}/gatt_server_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/host/gatt_exports_test.cpp ${_gatt}/gatt_control_test.cpp)
target_link_libraries(bluetoothd_gatt_test PRIVATE addons::bluetoothd_plugin_host
  addons::bluetoothd_harness GTest::gtest_main)
target_compile_definitions(bluetoothd_gatt_test PRIVATE
  BLUETOOTHD_SIM_CTL="$<TARGET_FILE:bluetoothd-sim-ctl>")
add_dependencies(bluetoothd_gatt_test bluetoothd-sim bluetoothd-sim-ctl)
add_test(NAME sim.bluetoothd.gatt COMMAND bluetoothd_gatt_test)
set_tests_properties(sim.bluetoothd.gatt PROPERTIES
  TIMEOUT 120 LABELS threaded)

# The room through a plug-in loaded into bluetoothd-sim (../testing/gatt/gatt_test_plugin.c).
set(_gatt_test_plugins ${CMAKE_CURRENT_BINARY_DIR}/gatt-test-plugins)
add_library(bluetoothd_gatt_test_plugin MODULE ${_gatt}/../testing/gatt/gatt_test_plugin.c)
target_link_libraries(bluetoothd_gatt_test_plugin PRIVATE addons_bluetoothd_test_plugin_kit
  addons::btd_uuid platform::android_log)
set_target_properties(bluetoothd_gatt_test_plugin PROPERTIES PREFIX "" OUTPUT_NAME gatt_test
  LIBRARY_OUTPUT_DIRECTORY ${_gatt_test_plugins})
add_executable(bluetoothd_gatt_plugin_test ${_gatt}/gatt_plugin_test.cpp)
target_link_libraries(bluetoothd_gatt_plugin_test PRIVATE addons::bluetoothd_harness
  GTest::gtest_main)
target_compile_definitions(bluetoothd_gatt_plugin_test PRIVATE
  GATT_TEST_PLUGINS="${_gatt_test_plugins}")
add_dependencies(bluetoothd_gatt_plugin_test bluetoothd_gatt_test_plugin bluetoothd-sim)
add_test(NAME sim.bluetoothd.gatt_plugin COMMAND bluetoothd_gatt_plugin_test)
set_tests_properties(sim.bluetoothd.gatt_plugin PROPERTIES TIMEOUT 120 LABELS threaded)
