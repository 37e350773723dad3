# The fixture writer and reader built on the toolkit's own segmentation module (not on this library).
add_executable(seg_fixture ${CMAKE_CURRENT_SOURCE_DIR}/DicomSegmentation/fixture/SegFixture.cpp)
target_link_libraries(seg_fixture PRIVATE DCMTK::dcmseg DCMTK::dcmfg DCMTK::dcmiod DCMTK::dcmdata DCMTK::ofstd)
target_compile_definitions(${_target} PRIVATE VEXALUMA_SEG_FIXTURE="$<TARGET_FILE:seg_fixture>")
add_dependencies(${_target} seg_fixture)
