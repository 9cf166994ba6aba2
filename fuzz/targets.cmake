# The fuzz harnesses, one file each: built as libFuzzer targets by
# fuzz/CMakeLists.txt and as corpus replayers by fuzz/replay.cmake.
set(SGIFLT_FUZZ_TARGETS fuzz_header fuzz_rle_decode fuzz_rle_roundtrip fuzz_load fuzz_save)
