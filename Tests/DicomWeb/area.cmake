# The loopback servers of these tests are Python scripts beside the sources (found through sourcePath).
# A one-search program: the certificate bundle is chosen once per process, so TLS cases each run one.
add_executable(dicomweb_search_probe ${CMAKE_CURRENT_LIST_DIR}/probe/SearchProbe.cpp)
target_link_libraries(dicomweb_search_probe PRIVATE VexalumaDicom VexalumaFramework)
vexaluma_warnings(dicomweb_search_probe)
target_compile_definitions(${_target} PRIVATE DICOMWEB_SEARCH_PROBE="$<TARGET_FILE:dicomweb_search_probe>")
add_dependencies(${_target} dicomweb_search_probe vexaluma-host)
# A library under the HTTP library's name that lacks one of its functions, in a folder of its own for
# LD_LIBRARY_PATH.
add_library(dicomweb_incomplete_curl SHARED ${CMAKE_CURRENT_LIST_DIR}/probe/IncompleteCurl.cpp)
set_target_properties(dicomweb_incomplete_curl PROPERTIES OUTPUT_NAME "${VEXALUMA_CURL_SONAME}" PREFIX "" SUFFIX ""
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/incomplete-curl NO_SONAME ON)
target_compile_definitions(${_target} PRIVATE
  INCOMPLETE_CURL_DIR="$<TARGET_FILE_DIR:dicomweb_incomplete_curl>")
add_dependencies(${_target} dicomweb_incomplete_curl)
# http(s) locations are also loaded through the host, with the plug-in library it loads.
target_compile_definitions(${_target} PRIVATE
  VEXALUMA_PLUGIN_LIBRARY="$<TARGET_FILE:VexalumaDicom>"
  VEXALUMA_HOST_EXECUTABLE="$<TARGET_FILE:vexaluma-host>")
# A few tests of a suite per process, so that the tests sharing an Orthanc start it once per group. A suite added to this area must
# be listed here, or it does not run.
set(VEXALUMA_AREA_SUITES JsonModel Multipart WebClientSettings WebClientTest WebClientCaBundle WebClientRateWindow OrthancWebTest
    OrthancWebAuthorization HttpLocation OrthancHttpLocation)
