# The video tests open the framework's Stream companion plug-in through the plug-in manager.
add_dependencies(${_target} VexalumaFrameworkStream)
target_compile_definitions(${_target} PRIVATE VEXALUMA_STREAM_PLUGIN="$<TARGET_FILE:VexalumaFrameworkStream>")
