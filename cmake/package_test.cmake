# Installs a build tree into a fresh prefix, then builds and runs a separate
# project that finds it with find_package(sgiflt): the README's host example.
#   cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK_DIR=... -DGENERATOR=...
#         [-DC_FLAGS=...] [-DLINK_FLAGS=...] -P package_test.cmake
set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "failed (${status}): ${ARGN}\n${out}${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
foreach(file include/sgiflt.h bin/flthost lib/cmake/sgiflt/sgiflt-config.cmake
             lib/cmake/sgiflt/sgiflt-config-version.cmake)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()

# The installed flthost finds the installed module by itself.
run(${prefix}/bin/flthost info ${SOURCE_DIR}/samples/sample.sgi)
if(NOT out MATCHES "192 x 128, 24 bits per pixel, Run Length")
  message(FATAL_ERROR "installed flthost said: ${out}")
endif()

file(WRITE ${WORK_DIR}/consumer/CMakeLists.txt [[
cmake_minimum_required(VERSION 3.20)
project(consumer C)
find_package(sgiflt 0.1 REQUIRED)
add_executable(host_example ${HOST_EXAMPLE})
target_link_libraries(host_example PRIVATE sgiflt::sgiflt)
]])
run(${CMAKE_COMMAND} -S ${WORK_DIR}/consumer -B ${WORK_DIR}/consumer-build -G ${GENERATOR}
    -DCMAKE_PREFIX_PATH=${prefix} -DHOST_EXAMPLE=${SOURCE_DIR}/tests/host_example.c
    "-DCMAKE_C_FLAGS=${C_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${LINK_FLAGS}")
run(${CMAKE_COMMAND} --build ${WORK_DIR}/consumer-build)
run(${WORK_DIR}/consumer-build/host_example ${SOURCE_DIR}/samples/sample.sgi)
if(NOT out MATCHES "128 rows, mean sample")
  message(FATAL_ERROR "host_example said: ${out}")
endif()
message(STATUS "installed, found and ran: ${out}")
