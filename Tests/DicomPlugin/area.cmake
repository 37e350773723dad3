# The plug-in tests load the library through the plug-in manager (dlopen) and run the host executable, also
# with the framework's Stream companion plug-in for video datasets.
add_dependencies(${_target} vexaluma-host VexalumaFrameworkStream)
target_compile_definitions(${_target} PRIVATE
  VEXALUMA_PLUGIN_LIBRARY="$<TARGET_FILE:VexalumaDicom>"
  VEXALUMA_STREAM_PLUGIN="$<TARGET_FILE:VexalumaFrameworkStream>"
  VEXALUMA_HOST_EXECUTABLE="$<TARGET_FILE:vexaluma-host>")
target_link_libraries(${_target} PRIVATE DCMTK::dcmdata DCMTK::oflog)

# A program that starts the plug-in as a headless host does and reports what the start mapped and read. It links
# only the framework and the toolkit's data library, so that what else it maps came with the plug-in.
add_executable(vexaluma_test_headless_start ${CMAKE_CURRENT_LIST_DIR}/helpers/HeadlessStart.cpp)
target_link_libraries(vexaluma_test_headless_start PRIVATE VexalumaFramework DCMTK::dcmdata)
vexaluma_warnings(vexaluma_test_headless_start)
target_compile_definitions(${_target} PRIVATE
  VEXALUMA_HEADLESS_START="$<TARGET_FILE:vexaluma_test_headless_start>")
add_dependencies(${_target} vexaluma_test_headless_start VexalumaDicom)

# Broken segmentations for the host are made from the segmentation tests' fixture writer.
target_compile_definitions(${_target} PRIVATE VEXALUMA_SEG_FIXTURE="$<TARGET_FILE:seg_fixture>")
add_dependencies(${_target} seg_fixture)
