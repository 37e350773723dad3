# The display tests export through the export helpers and share the extension tests' fixtures.
target_sources(${_target} PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/DicomIOD/IodTestDriver.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/DicomExport/ExportSupport.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/DicomExtensions/ExtensionFixtures.cpp)
target_include_directories(${_target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/DicomIOD ${CMAKE_CURRENT_SOURCE_DIR}/DicomExport
  ${CMAKE_CURRENT_SOURCE_DIR}/DicomExtensions)
