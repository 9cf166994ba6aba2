# Included from tests/CMakeLists.txt: extra runs of the hardening tests.
if(WIN32)
  return()
endif()

# The hostile-file table once more under Valgrind memcheck, in builds
# without a sanitizer (Valgrind cannot run those).
if(NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize" AND TARGET hostile_files_test)
  find_program(VALGRIND valgrind)
  if(VALGRIND)
    add_test(NAME hostile_files_valgrind
      COMMAND ${VALGRIND} --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite
              --track-origins=yes $<TARGET_FILE:hostile_files_test>)
    set_tests_properties(hostile_files_valgrind PROPERTIES LABELS unit TIMEOUT 900)
  endif()
endif()

# Load/unload cycles belong with the concurrency runs too: under
# ThreadSanitizer every load and unload reruns the module's attach and detach.
if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=thread" AND TARGET load_unload_dll_test)
  add_test(NAME load_unload_tsan COMMAND load_unload_dll_test)
  set_tests_properties(load_unload_tsan PROPERTIES LABELS concurrency TIMEOUT 600)
endif()
