# The plug-in tests load the library through the plug-in manager (dlopen) and run the host executable, also
# with the framework's Stream companion plug-in for video datasets.
add_dependencies(${_target} vexaluma-host VexalumaFrameworkStream)
target_compile_definitions(${_target} PRIVATE
  VEXALUMA_PLUGIN_LIBRARY="$<TARGET_FILE:VexalumaDicom>"
  VEXALUMA_STREAM_PLUGIN="$<TARGET_FILE:VexalumaFrameworkStream>"
  VEXALUMA_HOST_EXECUTABLE="$<TARGET_FILE:vexaluma-host>")
target_link_libraries(${_target} PRIVATE DCMTK::dcmdata DCMTK::oflog)
