# Included from tests/CMakeLists.txt: the hostile-file table once more under
# Valgrind memcheck, in builds without a sanitizer (which Valgrind cannot run).
if(NOT WIN32 AND NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize" AND TARGET hostile_files_test)
  find_program(VALGRIND valgrind)
  if(VALGRIND)
    add_test(NAME hostile_files_valgrind
      COMMAND ${VALGRIND} --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite
              --track-origins=yes $<TARGET_FILE:hostile_files_test>)
    set_tests_properties(hostile_files_valgrind PROPERTIES LABELS unit TIMEOUT 900)
  endif()
endif()
