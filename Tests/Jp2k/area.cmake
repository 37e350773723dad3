# Tests that bound the memory of the codestream reading count the heap: this executable takes over operator new.
target_sources(${_target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/Common/HeapPeak.cpp)
