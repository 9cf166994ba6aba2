# Only the system files (platform/win32/, platform/posix/, flthost's
# tools/flthost/os/) include a system's own headers: the shared platform
# code, the runtime, the codec, the public header and the rest of flthost
# build on every system as they are. The include roots cannot tell
# <windows.h> from <cstdint>, so this reads the sources.
# Run: cmake -DSOURCE_DIR=... -P system_headers.cmake
set(system_headers "windows\\.h|winbase\\.h|unistd\\.h|pthread\\.h|fcntl\\.h|dlfcn\\.h|sys/[a-z_]+\\.h|semaphore\\.h|signal\\.h")
file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR}
  ${SOURCE_DIR}/platform/*.h ${SOURCE_DIR}/platform/*.cpp
  ${SOURCE_DIR}/runtime/*.h ${SOURCE_DIR}/runtime/*.cpp
  ${SOURCE_DIR}/filter/*.h ${SOURCE_DIR}/filter/*.cpp ${SOURCE_DIR}/include/*.h
  ${SOURCE_DIR}/tools/flthost/*.h ${SOURCE_DIR}/tools/flthost/*.cpp)
set(found "")
foreach(source ${sources})
  if(source MATCHES "^(platform/(win32|posix)|tools/flthost/os)/")
    continue()
  endif()
  file(STRINGS ${SOURCE_DIR}/${source} lines REGEX "^[ \t]*#[ \t]*include[ \t]*<(${system_headers})>")
  foreach(line ${lines})
    string(APPEND found "\n  ${source}: ${line}")
  endforeach()
endforeach()
if(found)
  message(FATAL_ERROR "system headers outside the system files:${found}")
endif()
list(LENGTH sources count)
message(STATUS "${count} files outside the system files include no system header")
