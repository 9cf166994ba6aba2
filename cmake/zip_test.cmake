# Makes the win32 zip with cpack, unpacks it and uses it as a host author
# would, with nothing from the source tree but the header-only host and the
# full-volume script:
#  - every relative link in its documents leads to a file (and heading)
#    inside the zip, and every docs/ file they name is in it;
#  - the example host builds from it through each import library (one of
#    them by the guide's own build and run lines, on the zip's sample) and
#    runs: a load, saves in both storages from a top-down and a bottom-up
#    buffer that give the sample's pixels back, and a save onto a full
#    volume that fails and leaves no file;
#  - a CMake project finds the zip's package through the guide's line, with
#    the zip's toolchain file;
#  - a host written from the header alone, loading the DLL at run time,
#    finds the rules the guide states;
#  - lib/sgiflt.lib serves a Microsoft-style linker (where lld-link is);
#  - flthost.exe runs from the zip's bin folder.
#   cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK_DIR=... -DC_COMPILER=...
#         -DRUNNER=... [-DFULL_VOLUME_SCRIPT=...] [-DMSVC_CLANG=... -DLLD_LINK=...]
#         -P zip_test.cmake
cmake_policy(SET CMP0057 NEW)  # if(IN_LIST)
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
             lib/libsgiflt.dll.a README.md docs/hosts.md docs/flthost.md docs/performance.md
             examples/host_example.c samples/sample.sgi cmake/mingw-i686.cmake)
  if(NOT EXISTS ${root}/${file})
    message(FATAL_ERROR "the zip lacks ${file}")
  endif()
endforeach()

# A heading's anchor as the usual Markdown renderers make it: lower case,
# punctuation but '-' and '_' dropped, spaces to '-'.
function(heading_anchors doc out)
  file(STRINGS ${doc} lines REGEX "^#+ ")
  set(anchors "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^#+ +" "" title "${line}")
    string(TOLOWER "${title}" title)
    string(REGEX REPLACE "[^a-z0-9 _-]" "" title "${title}")
    string(REPLACE " " "-" title "${title}")
    list(APPEND anchors "${title}")
  endforeach()
  set(${out} "${anchors}" PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE docs RELATIVE ${root} ${root}/*.md)
set(links 0)
foreach(doc IN LISTS docs)
  file(READ ${root}/${doc} text)
  # Code blocks hold no links, and their brackets would look like some.
  string(REGEX REPLACE "```[^`]*```" "" text "${text}")
  # CMake lists do not split inside square brackets: mark links without them.
  string(REPLACE "](" "@LINK@" text "${text}")
  string(REGEX MATCHALL "@LINK@[^)]+\\)" found "${text}")
  get_filename_component(dir ${root}/${doc} DIRECTORY)
  foreach(link IN LISTS found)
    string(REGEX REPLACE "^@LINK@([^)]+)\\)$" "\\1" target "${link}")
    if(target MATCHES "^[a-z]+:")
      continue()  # a web address, not a file of the zip
    endif()
    math(EXPR links "${links} + 1")
    string(REGEX REPLACE "#.*$" "" path "${target}")
    string(REGEX MATCH "#.*$" anchor "${target}")
    if(path STREQUAL "")
      set(file ${root}/${doc})
    else()
      get_filename_component(file ${dir}/${path} ABSOLUTE)
    endif()
    string(FIND "${file}" "${root}/" inside)
    if(NOT inside EQUAL 0 OR NOT EXISTS ${file})
      message(FATAL_ERROR "${doc} links ${target}, which is not in the zip")
    endif()
    if(anchor)
      string(SUBSTRING "${anchor}" 1 -1 anchor)
      heading_anchors(${file} anchors)
      if(NOT anchor IN_LIST anchors)
        message(FATAL_ERROR "${doc} links ${target}: no such heading (${anchors})")
      endif()
    endif()
  endforeach()
endforeach()
if(links LESS 5)
  message(FATAL_ERROR "only ${links} links found in ${docs}: is the search broken?")
endif()

# A document may name another without a link ("see docs/x.md"); a zip user
# must find that one too.
foreach(doc IN LISTS docs)
  file(READ ${root}/${doc} text)
  string(REGEX MATCHALL "docs/[A-Za-z0-9_.-]+\\.md" named "${text}")
  foreach(name IN LISTS named)
    if(NOT EXISTS ${root}/${name})
      message(FATAL_ERROR "${doc} names ${name}, which is not in the zip")
    endif()
  endforeach()
endforeach()
set(sample ${root}/samples/sample.sgi)

# The one line of the zip's guide that matches `regex`, split as `syntax`
# (UNIX_COMMAND, WINDOWS_COMMAND) without its program; $KIT, the guide's
# name for the unpacked zip, is the zip's folder here.
function(guide_line regex syntax out)
  file(STRINGS ${root}/docs/hosts.md line REGEX "${regex}")
  list(LENGTH line lines)
  if(NOT lines EQUAL 1)
    message(FATAL_ERROR "docs/hosts.md has ${lines} lines matching ${regex}, not one: ${line}")
  endif()
  string(REPLACE "$KIT" "${root}" line "${line}")
  separate_arguments(line ${syntax} "${line}")
  list(POP_FRONT line)
  set(${out} "${line}" PARENT_SCOPE)
endfunction()

# flthost.exe from the zip runs from its own folder; it is also how the
# saved files' pixels are compared.
run(${RUNNER} ${root}/bin/flthost.exe info ${sample})
if(NOT out MATCHES "192 x 128")
  message(FATAL_ERROR "flthost.exe from the zip said: ${out}")
endif()
run(${RUNNER} ${root}/bin/flthost.exe load ${sample} ${WORK_DIR}/sample.pam)

# One folder per import library, each with the DLL beside the program.
foreach(way dll.a lib)
  set(dir ${WORK_DIR}/host-${way})
  file(MAKE_DIRECTORY ${dir})
  if(way STREQUAL "dll.a")
    # The guide's own mingw line, run where it says: in the unpacked zip.
    guide_line("^i686-w64-mingw32-gcc .*-o host_example.exe$" UNIX_COMMAND line)
    run(${CMAKE_COMMAND} -E chdir ${root} ${C_COMPILER} ${line})
    # Its run line too, with the DLL put beside the program as it says.
    guide_line("^host_example.exe samples" WINDOWS_COMMAND line)
    file(COPY ${root}/bin/sgiflt.dll DESTINATION ${root})
    run(${CMAKE_COMMAND} -E chdir ${root} ${RUNNER} ${root}/host_example.exe ${line})
    if(NOT out MATCHES "128 rows, mean sample.*saved out.sgi")
      message(FATAL_ERROR "the guide's run line ${line} said: ${out}")
    endif()
    run(${RUNNER} ${root}/bin/flthost.exe load ${root}/out.sgi ${dir}/guide.pam)
    execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${WORK_DIR}/sample.pam ${dir}/guide.pam
      RESULT_VARIABLE differ)
    if(differ)
      message(FATAL_ERROR "the guide's run line wrote other pixels than the sample's")
    endif()
    file(REMOVE ${root}/sgiflt.dll ${root}/out.sgi)
    file(RENAME ${root}/host_example.exe ${dir}/host_example.exe)
    set(saves "rle top" "verbatim top" "rle bottom" "verbatim bottom")
  else()
    run(${C_COMPILER} -I${root}/include ${root}/examples/host_example.c ${root}/lib/sgiflt.lib
        -lgdi32 -static -o ${dir}/host_example.exe)
    set(saves "verbatim bottom")
  endif()
  file(COPY ${root}/bin/sgiflt.dll DESTINATION ${dir})
  run(${RUNNER} ${dir}/host_example.exe ${sample})
  if(NOT out MATCHES "128 rows, mean sample")
    message(FATAL_ERROR "host_example.exe through ${way} said: ${out}")
  endif()
  foreach(save IN LISTS saves)
    separate_arguments(args UNIX_COMMAND "${save}")
    string(REPLACE " " "-" name "${save}")
    run(${RUNNER} ${dir}/host_example.exe ${sample} ${dir}/${name}.sgi ${args})
    run(${RUNNER} ${root}/bin/flthost.exe info ${dir}/${name}.sgi)
    list(GET args 0 storage)
    if(storage STREQUAL "rle" AND NOT out MATCHES ", RLE" OR
       storage STREQUAL "verbatim" AND NOT out MATCHES ", verbatim")
      message(FATAL_ERROR "host_example.exe ${save} wrote: ${out}")
    endif()
    run(${RUNNER} ${root}/bin/flthost.exe load ${dir}/${name}.sgi ${dir}/${name}.pam)
    execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${WORK_DIR}/sample.pam ${dir}/${name}.pam
      RESULT_VARIABLE differ)
    if(differ)
      message(FATAL_ERROR "host_example.exe ${save} through ${way}: not the sample's pixels")
    endif()
  endforeach()
endforeach()

# A save that fails part-way (the verbatim sample is 74240 bytes, the
# volume 64 KiB): the module leaves the file, the example removes it.
if(FULL_VOLUME_SCRIPT)
  set(full ${WORK_DIR}-full)
  run(sh ${FULL_VOLUME_SCRIPT} mount ${full})
  if(EXISTS ${full}/.small-volume)
    execute_process(COMMAND ${RUNNER} ${WORK_DIR}/host-dll.a/host_example.exe
                            ${sample} ${full}/out.sgi verbatim
      RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
    set(left NO)
    if(EXISTS ${full}/out.sgi)
      set(left YES)
    endif()
    run(sh ${FULL_VOLUME_SCRIPT} umount ${full})
    if(status EQUAL 0 OR NOT err MATCHES "save failed \\(status -5\\), removed")
      message(FATAL_ERROR "a save onto a full volume gave ${status}: ${out}${err}")
    endif()
    if(left)
      message(FATAL_ERROR "the failed save's file is still there")
    endif()
  else()
    message(STATUS "no small volume to fill (not root?): the failed save is not tried")
  endif()
endif()

# lib/sgiflt.lib as Microsoft's tools take it: clang in MSVC mode compiles
# against the header, lld-link links through the library with its default
# /SAFESEH, and the program's exit status is fltInfo's answer to no request
# (0) plus 7. No C runtime: none comes with the zip.
if(MSVC_CLANG AND LLD_LINK)
  set(dir ${WORK_DIR}/msvc-link)
  file(MAKE_DIRECTORY ${dir})
  file(WRITE ${dir}/probe.c "#include \"sgiflt.h\"\nint __cdecl start(void) { return fltInfo(0) + 7; }\n")
  run(${MSVC_CLANG} --target=i686-pc-windows-msvc -ffreestanding -Wall -Werror -I${root}/include
      -c ${dir}/probe.c -o ${dir}/probe.obj)
  run(${LLD_LINK} /nologo /entry:start /subsystem:console /nodefaultlib ${dir}/probe.obj
      ${root}/lib/sgiflt.lib /out:${dir}/probe.exe)
  file(COPY ${root}/bin/sgiflt.dll DESTINATION ${dir})
  execute_process(COMMAND ${RUNNER} ${dir}/probe.exe RESULT_VARIABLE status)
  if(NOT status EQUAL 7)
    message(FATAL_ERROR "the program linked by lld-link through sgiflt.lib gave ${status}, not 7")
  endif()
else()
  message(STATUS "no clang or lld-link: sgiflt.lib is not tried with a Microsoft-style linker")
endif()

# A CMake project of a host author's, cross-built by the guide's line with
# the zip's toolchain file and package ($KIT: the unpacked zip).
set(dir ${WORK_DIR}/my_host)
file(WRITE ${dir}/CMakeLists.txt "cmake_minimum_required(VERSION 3.20)
project(my_host C)
find_package(sgiflt REQUIRED)
add_executable(my_host ${root}/examples/host_example.c)
target_link_libraries(my_host PRIVATE sgiflt::sgiflt)
")
guide_line("^cmake -S my_host .*[$]KIT" UNIX_COMMAND line)
run(${CMAKE_COMMAND} -E chdir ${WORK_DIR} ${CMAKE_COMMAND} ${line})
run(${CMAKE_COMMAND} --build ${dir}/build)
file(COPY ${root}/bin/sgiflt.dll DESTINATION ${dir}/build)
run(${RUNNER} ${dir}/build/my_host.exe ${sample})
if(NOT out MATCHES "128 rows, mean sample")
  message(FATAL_ERROR "the host found through the zip's package said: ${out}")
endif()

# A host from the header alone: no import library, the DLL loaded by name.
set(dir ${WORK_DIR}/header-only)
file(MAKE_DIRECTORY ${dir})
run(${C_COMPILER} -std=c11 -Wall -Wextra -Werror -I${root}/include
    ${SOURCE_DIR}/tests/docs/header_only_host.c -lgdi32 -static -o ${dir}/header_only_host.exe)
file(COPY ${root}/bin/sgiflt.dll DESTINATION ${dir})
execute_process(COMMAND ${RUNNER} ${dir}/header_only_host.exe .
  WORKING_DIRECTORY ${dir} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0 OR NOT out MATCHES "every rule holds")
  message(FATAL_ERROR "the header-only host (${status}):\n${out}${err}")
endif()
