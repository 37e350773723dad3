# Network tests share their peers (Orthanc, storescp, wlmscpfs) per process: each suite runs in ctest entries of a
# few tests each (see Tests/CMakeLists.txt), which start the peers once.
# A suite added to this area must be listed here, or it does not run. A PACS store test takes up to a minute on a
# loaded machine: two tests an entry.
set(VEXALUMA_AREA_GROUP 2)
set(VEXALUMA_AREA_SUITES PacsUrl DeflatedSaves AssociationFile StorageScp NestedMessages PacsStore PacsStoreAsSaved PacsRetrieve PacsLoad Worklist HostPacs PeersStart PacsFailureRecords
    LoadRoads MessageGateOracle ScpHeldTogether MoveStrangers SlowPeerStore)
# The silent-connection and intruder loads measure how long the PACS is held up.
set(VEXALUMA_AREA_SERIAL_SUITES PacsLoad)
# The host tests run the host executable with the plug-in library.
add_dependencies(${_target} vexaluma-host)
target_compile_definitions(${_target} PRIVATE
  VEXALUMA_PLUGIN_LIBRARY="$<TARGET_FILE:VexalumaDicom>"
  VEXALUMA_HOST_EXECUTABLE="$<TARGET_FILE:vexaluma-host>")
# The store tests write the export tests' sources through the export helpers.
target_sources(${_target} PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/DicomIOD/IodTestDriver.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/DicomExport/ExportSupport.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/DicomExport/SourceSeries.cpp)
target_include_directories(${_target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/DicomIOD ${CMAKE_CURRENT_SOURCE_DIR}/DicomExport)
