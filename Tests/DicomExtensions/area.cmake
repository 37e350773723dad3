# The extension tests load real series through the IOD test driver and export through the export helpers.
target_sources(${_target} PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/DicomIOD/IodTestDriver.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/DicomExport/ExportSupport.cpp)
target_include_directories(${_target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/DicomIOD ${CMAKE_CURRENT_SOURCE_DIR}/DicomExport)
