# Sample plug-in libraries for the plug-in loader and host tests (plugins/SamplePlugin.cpp in four variants, and a
# library without entry points). Their paths, and the host's, reach the tests as compile definitions.
set(_vx_sample_plugins good noio badmagic failinit)
set(_vx_variant 0)
foreach(_name ${_vx_sample_plugins})
  math(EXPR _vx_variant "${_vx_variant} + 1")
  set(_lib vexaluma_test_plugin_${_name})
  add_library(${_lib} SHARED ${CMAKE_CURRENT_LIST_DIR}/plugins/SamplePlugin.cpp)
  target_compile_definitions(${_lib} PRIVATE SAMPLE_PLUGIN_VARIANT=${_vx_variant})
  target_link_libraries(${_lib} PRIVATE VexalumaFramework)
  vexaluma_warnings(${_lib})
  string(TOUPPER ${_name} _upper)
  target_compile_definitions(${_target} PRIVATE VEXALUMA_TEST_PLUGIN_${_upper}="$<TARGET_FILE:${_lib}>")
  add_dependencies(${_target} ${_lib})
endforeach()

add_library(vexaluma_test_not_a_plugin SHARED ${CMAKE_CURRENT_LIST_DIR}/plugins/NotAPlugin.cpp)
vexaluma_warnings(vexaluma_test_not_a_plugin)
target_compile_definitions(${_target} PRIVATE VEXALUMA_TEST_NOT_A_PLUGIN="$<TARGET_FILE:vexaluma_test_not_a_plugin>")
add_dependencies(${_target} vexaluma_test_not_a_plugin)

if(TARGET vexaluma-host)
  target_compile_definitions(${_target} PRIVATE VEXALUMA_HOST="$<TARGET_FILE:vexaluma-host>")
  add_dependencies(${_target} vexaluma-host)
endif()

# A widget program that leaves the framework's widget library to the framework, which loads it when a panel is
# first asked for.
add_executable(vexaluma_test_panel_on_demand ${CMAKE_CURRENT_LIST_DIR}/helpers/PanelOnDemand.cpp)
target_link_libraries(vexaluma_test_panel_on_demand PRIVATE VexalumaFramework Qt5::Widgets)
vexaluma_warnings(vexaluma_test_panel_on_demand)
add_dependencies(${_target} vexaluma_test_panel_on_demand VexalumaFrameworkGui)
target_compile_definitions(${_target} PRIVATE
  VEXALUMA_PANEL_ON_DEMAND="$<TARGET_FILE:vexaluma_test_panel_on_demand>")
