# The IOD test driver's reference readers (pydicom frames, scratch folders) are shared with the IOD tests.
target_sources(${_target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/DicomIOD/IodTestDriver.cpp)
target_include_directories(${_target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/DicomIOD ${CMAKE_CURRENT_SOURCE_DIR}/DicomRegistry)
