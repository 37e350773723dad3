target_link_libraries(${_target} PRIVATE DCMTK::dcmdata)
# The peak test of write mode saves the export bench's CT phantom.
target_include_directories(${_target} PRIVATE ${CMAKE_SOURCE_DIR}/bench)
