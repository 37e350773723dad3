# The IOD test driver (drives IODs in the loader's and the export's order) is shared with the IOD tests.
target_sources(${_target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/DicomIOD/IodTestDriver.cpp)
target_include_directories(${_target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/DicomIOD)
# Tests that bound the memory of a load count the heap: this executable takes over operator new.
target_sources(${_target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/Common/HeapPeak.cpp)
