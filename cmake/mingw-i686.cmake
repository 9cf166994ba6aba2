# Cross toolchain for the product: 32-bit Windows with Debian's mingw-w64.
# The posix thread model gives std::thread to the tests.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# With packages searched only under the root paths, a package installed for
# this target elsewhere (-DCMAKE_PREFIX_PATH=DIR or -Dsgiflt_ROOT=DIR, or the
# same in the environment) would be looked for under /usr/i686-w64-mingw32
# and missed: those folders become root paths too, searched as they are.
set(_sgiflt_package_roots ${CMAKE_PREFIX_PATH} ${sgiflt_ROOT})
foreach(_sgiflt_name CMAKE_PREFIX_PATH sgiflt_ROOT)
  if(DEFINED ENV{${_sgiflt_name}})
    string(REPLACE ":" ";" _sgiflt_paths "$ENV{${_sgiflt_name}}")
    list(APPEND _sgiflt_package_roots ${_sgiflt_paths})
  endif()
endforeach()
list(APPEND CMAKE_FIND_ROOT_PATH ${_sgiflt_package_roots})
list(REMOVE_DUPLICATES CMAKE_FIND_ROOT_PATH)
unset(_sgiflt_package_roots)
unset(_sgiflt_name)
unset(_sgiflt_paths)
