# Installs a build tree into a fresh prefix, then builds and runs the
# host example against it three ways: a CMake project that finds the package
# through CMAKE_PREFIX_PATH, one that finds it through sgiflt_ROOT, and a
# plain compiler call with the flags pkg-config gives for sgiflt.pc.
#   cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK_DIR=... -DGENERATOR=...
#         -DC_COMPILER=... -DVERSION=... [-DPKG_CONFIG=...]
#         [-DC_FLAGS=...] [-DLINK_FLAGS=...]
#         [-DTOOLCHAIN=... -DRUNNER=...]   (a cross build: Windows under Wine)
#         -P package_test.cmake
set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})

include(${CMAKE_CURRENT_LIST_DIR}/run_checked.cmake)

if(TOOLCHAIN)
  set(exe .exe)
  set(module bin/sgiflt.dll)
  set(cross_args -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN})
else()
  set(exe "")
  set(module lib/libsgiflt.so)
  set(cross_args "")
endif()

# Runs a program built against the prefix: on Windows the module must sit
# beside it, elsewhere the loader is told where it is.
function(run_host_example program)
  if(TOOLCHAIN)
    get_filename_component(dir ${program} DIRECTORY)
    file(COPY ${prefix}/${module} DESTINATION ${dir})
    run(${RUNNER} ${program} ${SOURCE_DIR}/samples/sample.sgi)
  else()
    run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${prefix}/lib ${program} ${SOURCE_DIR}/samples/sample.sgi)
  endif()
  if(NOT out MATCHES "128 rows, mean sample")
    message(FATAL_ERROR "${program} said: ${out}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
foreach(file include/sgiflt.h bin/flthost${exe} ${module} lib/cmake/sgiflt/sgiflt-config.cmake
             lib/cmake/sgiflt/sgiflt-config-version.cmake lib/pkgconfig/sgiflt.pc)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()

# The installed flthost finds the installed module by itself.
run(${RUNNER} ${prefix}/bin/flthost${exe} info ${SOURCE_DIR}/samples/sample.sgi)
if(NOT out MATCHES "192 x 128, 24 bits per pixel, RLE")
  message(FATAL_ERROR "installed flthost said: ${out}")
endif()

file(WRITE ${WORK_DIR}/consumer/CMakeLists.txt [[
cmake_minimum_required(VERSION 3.20)
project(consumer C)
find_package(sgiflt 0.1 REQUIRED)
add_executable(host_example ${HOST_EXAMPLE})
target_link_libraries(host_example PRIVATE sgiflt::sgiflt)
]])
foreach(hint CMAKE_PREFIX_PATH sgiflt_ROOT)
  set(build ${WORK_DIR}/consumer-${hint})
  run(${CMAKE_COMMAND} -S ${WORK_DIR}/consumer -B ${build} -G ${GENERATOR} ${cross_args}
      -D${hint}=${prefix} -DHOST_EXAMPLE=${SOURCE_DIR}/examples/host_example.c
      "-DCMAKE_C_FLAGS=${C_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${LINK_FLAGS}")
  run(${CMAKE_COMMAND} --build ${build})
  run_host_example(${build}/host_example${exe})
  message(STATUS "found through ${hint}: ${out}")
endforeach()

# pkg-config, told to look only in the prefix.
if(PKG_CONFIG)
  set(pkg ${CMAKE_COMMAND} -E env PKG_CONFIG_LIBDIR=${prefix}/lib/pkgconfig PKG_CONFIG_PATH=
      ${PKG_CONFIG})
  run(${pkg} --modversion sgiflt)
  string(STRIP "${out}" found_version)
  if(NOT found_version STREQUAL VERSION)
    message(FATAL_ERROR "sgiflt.pc says version ${found_version}, not ${VERSION}")
  endif()
  run(${pkg} --variable=includedir sgiflt)
  string(STRIP "${out}" includedir)
  if(NOT EXISTS ${includedir}/sgiflt.h)
    message(FATAL_ERROR "sgiflt.pc's includedir ${includedir} has no sgiflt.h")
  endif()
  run(${pkg} --cflags --libs sgiflt)
  separate_arguments(pc_flags UNIX_COMMAND "${out}")
  separate_arguments(c_flags UNIX_COMMAND "${C_FLAGS}")
  separate_arguments(link_flags UNIX_COMMAND "${LINK_FLAGS}")
  file(MAKE_DIRECTORY ${WORK_DIR}/pkg-config)
  run(${C_COMPILER} ${c_flags} ${SOURCE_DIR}/examples/host_example.c ${pc_flags} ${link_flags}
      -o ${WORK_DIR}/pkg-config/host_example${exe})
  run_host_example(${WORK_DIR}/pkg-config/host_example${exe})
  message(STATUS "built with pkg-config: ${out}")
endif()
