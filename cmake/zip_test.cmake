# Makes the win32 zip with cpack, unpacks it, checks that it holds what a
# host author needs, then builds the example host from the zip alone with
# the mingw compiler, once through each import library, and runs both.
#   cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK_DIR=... -DC_COMPILER=...
#         -DRUNNER=... -P zip_test.cmake
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/unpacked)

include(${CMAKE_CURRENT_LIST_DIR}/run_checked.cmake)

run(cpack -G ZIP -B ${WORK_DIR} --config ${BUILD_DIR}/CPackConfig.cmake)
file(GLOB zip ${WORK_DIR}/*.zip)
list(LENGTH zip made)
if(NOT made EQUAL 1)
  message(FATAL_ERROR "cpack made ${made} zip files, not one: ${zip}")
endif()
get_filename_component(package ${zip} NAME_WLE)
execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf ${zip} WORKING_DIRECTORY ${WORK_DIR}/unpacked
  RESULT_VARIABLE status)
set(root ${WORK_DIR}/unpacked/${package})
foreach(file bin/sgiflt.dll bin/flthost.exe include/sgiflt.h lib/sgiflt.def lib/sgiflt.lib
             lib/libsgiflt.dll.a README.md docs/hosts.md examples/host_example.c)
  if(NOT EXISTS ${root}/${file})
    message(FATAL_ERROR "the zip lacks ${file}")
  endif()
endforeach()

# One folder per import library, each with the DLL beside the program.
foreach(way dll.a lib)
  set(dir ${WORK_DIR}/host-${way})
  file(MAKE_DIRECTORY ${dir})
  if(way STREQUAL "dll.a")
    set(link -L${root}/lib -lsgiflt)
  else()
    set(link ${root}/lib/sgiflt.lib)
  endif()
  run(${C_COMPILER} -I${root}/include ${root}/examples/host_example.c ${link} -lgdi32 -static
      -o ${dir}/host_example.exe)
  file(COPY ${root}/bin/sgiflt.dll DESTINATION ${dir})
  run(${RUNNER} ${dir}/host_example.exe ${SOURCE_DIR}/samples/sample.sgi)
  if(NOT out MATCHES "128 rows, mean sample")
    message(FATAL_ERROR "host_example.exe through ${way} said: ${out}")
  endif()
endforeach()
# flthost.exe from the zip runs from its own folder.
run(${RUNNER} ${root}/bin/flthost.exe info ${SOURCE_DIR}/samples/sample.sgi)
if(NOT out MATCHES "192 x 128")
  message(FATAL_ERROR "flthost.exe from the zip said: ${out}")
endif()
