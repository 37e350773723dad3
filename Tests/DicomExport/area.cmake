# The IOD test driver loads real series into image sets until the tests can use the loader itself.
target_sources(${_target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/DicomIOD/IodTestDriver.cpp)
target_include_directories(${_target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/DicomIOD)
