# The loopback servers of these tests are Python scripts beside the sources (found through sourcePath).
# A one-search program: the certificate bundle is chosen once per process, so TLS cases each run one.
add_executable(dicomweb_search_probe ${CMAKE_CURRENT_LIST_DIR}/probe/SearchProbe.cpp)
target_link_libraries(dicomweb_search_probe PRIVATE VexalumaDicom VexalumaFramework)
vexaluma_warnings(dicomweb_search_probe)
target_compile_definitions(${_target} PRIVATE DICOMWEB_SEARCH_PROBE="$<TARGET_FILE:dicomweb_search_probe>")
add_dependencies(${_target} dicomweb_search_probe vexaluma-host)
# http(s) locations are also loaded through the host, with the plug-in library it loads.
target_compile_definitions(${_target} PRIVATE
  VEXALUMA_PLUGIN_LIBRARY="$<TARGET_FILE:VexalumaDicom>"
  VEXALUMA_HOST_EXECUTABLE="$<TARGET_FILE:vexaluma-host>")
# One process per suite, so that the suites sharing an Orthanc start it once. A suite added to this area must
# be listed here, or it does not run.
set(VEXALUMA_AREA_SUITES JsonModel Multipart WebClientSettings WebClientTest WebClientCaBundle OrthancWebTest
    OrthancWebAuthorization HttpLocation OrthancHttpLocation)
