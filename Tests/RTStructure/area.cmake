# The mesh output runs the framework's "Seg" companion plug-in, loaded by path.
if(TARGET VexalumaFrameworkSeg)
  target_compile_definitions(${_target} PRIVATE VEXALUMA_SEG_PLUGIN="$<TARGET_FILE:VexalumaFrameworkSeg>")
  add_dependencies(${_target} VexalumaFrameworkSeg)
endif()
