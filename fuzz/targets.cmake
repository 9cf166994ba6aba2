# The fuzz harnesses, one file each: built as libFuzzer targets by
# fuzz/CMakeLists.txt and as corpus replayers by fuzz/replay.cmake. One line:
# fuzz/run.sh and fuzz/report.sh read the list from it.
set(SGIFLT_FUZZ_TARGETS fuzz_header fuzz_rle_decode fuzz_rle_roundtrip fuzz_load fuzz_save fuzz_image_readers)

# Harnesses over flthost's own code (its PNG and netpbm readers) build those
# sources in, with libpng; POSIX only (the harness's file is a memfd).
set(SGIFLT_FUZZ_FLTHOST_TARGETS fuzz_image_readers)
function(sgiflt_fuzz_flthost_sources target)
  set(dir ${PROJECT_SOURCE_DIR}/tools/flthost)
  target_sources(${target} PRIVATE ${dir}/png.cpp ${dir}/pnm.cpp ${dir}/pipeline.cpp ${dir}/file_rows.cpp
    ${dir}/row_store.cpp ${dir}/pixels.cpp ${dir}/progress.cpp ${dir}/status_text.cpp
    ${dir}/temporary.cpp ${dir}/os/posix.cpp)
  target_include_directories(${target} PRIVATE ${dir})
  find_package(PNG REQUIRED)
  target_link_libraries(${target} PRIVATE PNG::PNG)
endfunction()
