# cmake --install: the module, its public header, flthost, a package config
# so that another project can say find_package(sgiflt), and sgiflt.pc for
# builds that ask pkg-config.
# cpack: a zip of the install tree (on Windows builds; a tarball natively).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(SGIFLT_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/sgiflt)

install(TARGETS sgiflt EXPORT sgifltTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/sgiflt.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
if(TARGET flthost)
  install(TARGETS flthost RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

if(WIN32)
  # For hosts built with Microsoft's tools: the .def and an import library
  # made from it (libsgiflt.dll.a serves mingw). Then the README, the host
  # author's and flthost's guides and the host example, so that the zip is a
  # host author's whole start (cmake/zip_test.cmake checks that it is).
  find_program(SGIFLT_DLLTOOL NAMES ${CMAKE_C_COMPILER_TARGET}-dlltool i686-w64-mingw32-dlltool dlltool REQUIRED)
  find_program(SGIFLT_LIB_OBJCOPY NAMES ${CMAKE_C_COMPILER_TARGET}-objcopy i686-w64-mingw32-objcopy REQUIRED)
  # dlltool's members lack the @feat.00 mark that says "no unregistered
  # exception handlers", so a linker asked for /SAFESEH (lld-link's default
  # for x86) refuses them. The import thunks have no handlers at all.
  add_custom_command(TARGET sgiflt POST_BUILD
    COMMAND ${SGIFLT_DLLTOOL} -d ${PROJECT_SOURCE_DIR}/filter/sgiflt.def -D sgiflt.dll -l sgiflt.lib
    COMMAND ${SGIFLT_LIB_OBJCOPY} --add-symbol @feat.00=1,local sgiflt.lib
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    COMMENT "Import library for Microsoft's linker: sgiflt.lib")
  install(FILES ${PROJECT_SOURCE_DIR}/filter/sgiflt.def ${CMAKE_BINARY_DIR}/sgiflt.lib
    DESTINATION ${CMAKE_INSTALL_LIBDIR})
  # The zip's own README speaks to its users, not to those of the sources.
  install(FILES ${PROJECT_SOURCE_DIR}/README-windows.md DESTINATION . RENAME README.md)
  # Whatever the shipped guides name must be in the zip too: performance.md
  # (flthost's guide cites it), the sample their commands run on (the
  # project's own, from samples/make_sample.sh) and the toolchain file of
  # the cross build.
  install(FILES ${PROJECT_SOURCE_DIR}/docs/hosts.md ${PROJECT_SOURCE_DIR}/docs/flthost.md
    ${PROJECT_SOURCE_DIR}/docs/performance.md DESTINATION docs)
  install(FILES ${PROJECT_SOURCE_DIR}/examples/host_example.c DESTINATION examples)
  install(FILES ${PROJECT_SOURCE_DIR}/samples/sample.sgi DESTINATION samples)
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/mingw-i686.cmake DESTINATION cmake)
endif()

install(EXPORT sgifltTargets NAMESPACE sgiflt:: FILE sgifltTargets.cmake
  DESTINATION ${SGIFLT_CMAKE_DIR})
file(WRITE ${CMAKE_BINARY_DIR}/sgiflt-config.cmake.in [[
# find_package(sgiflt) gives the imported target sgiflt::sgiflt: the module
# (sgiflt.dll or libsgiflt.so) with the public header sgiflt.h.
@PACKAGE_INIT@
include("${CMAKE_CURRENT_LIST_DIR}/sgifltTargets.cmake")
check_required_components(sgiflt)
]])
configure_package_config_file(${CMAKE_BINARY_DIR}/sgiflt-config.cmake.in
  ${CMAKE_BINARY_DIR}/sgiflt-config.cmake INSTALL_DESTINATION ${SGIFLT_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/sgiflt-config-version.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/sgiflt-config.cmake ${CMAKE_BINARY_DIR}/sgiflt-config-version.cmake
  DESTINATION ${SGIFLT_CMAKE_DIR})

# The prefix is found from the .pc file's own folder, so the tree works
# wherever --prefix or an unpacked cpack archive puts it.
set(SGIFLT_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH SGIFLT_PC_UP /prefix/${SGIFLT_PKGCONFIG_DIR} /prefix)
string(REGEX REPLACE "/$" "" SGIFLT_PC_UP "${SGIFLT_PC_UP}")
# A Windows host releases 8-bit loads' palettes with DeleteObject.
set(SGIFLT_PC_LIBS -lsgiflt)
if(WIN32)
  string(APPEND SGIFLT_PC_LIBS " -lgdi32")
endif()
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/sgiflt.pc @ONLY CONTENT [[
prefix=${pcfiledir}/@SGIFLT_PC_UP@
libdir=${prefix}/@CMAKE_INSTALL_LIBDIR@
includedir=${prefix}/@CMAKE_INSTALL_INCLUDEDIR@

Name: sgiflt
Description: SGI image filter module (reads and writes SGI images)
Version: @PROJECT_VERSION@
Cflags: -I${includedir}
Libs: -L${libdir} @SGIFLT_PC_LIBS@
]])
install(FILES ${CMAKE_BINARY_DIR}/sgiflt.pc DESTINATION ${SGIFLT_PKGCONFIG_DIR})

set(CPACK_PACKAGE_NAME sgiflt)
set(CPACK_PACKAGE_VENDOR sgiflt)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "SGI image filter module and its command-line host")
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win32)
else()
  set(CPACK_GENERATOR TGZ)
  set(CPACK_SYSTEM_NAME ${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR})
endif()
set(CPACK_PACKAGE_FILE_NAME ${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-${CPACK_SYSTEM_NAME})
include(CPack)

# Consumer projects build the example host against the installed
# package (CMake and pkg-config) and run it: natively, or for the Windows
# build with the project's own toolchain file and under Wine.
if(SGIFLT_TESTS AND TARGET flthost)
  find_program(SGIFLT_PKG_CONFIG NAMES pkgconf pkg-config REQUIRED)
  set(package_test_args -DBUILD_DIR=${CMAKE_BINARY_DIR} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
    -DWORK_DIR=${CMAKE_BINARY_DIR}/package-test -DGENERATOR=${CMAKE_GENERATOR}
    -DC_COMPILER=${CMAKE_C_COMPILER} -DVERSION=${PROJECT_VERSION} -DPKG_CONFIG=${SGIFLT_PKG_CONFIG}
    "-DC_FLAGS=${CMAKE_C_FLAGS}" "-DLINK_FLAGS=${CMAKE_EXE_LINKER_FLAGS}")
  if(CMAKE_CROSSCOMPILING)
    # tests/ makes the Wine wrapper there.
    list(APPEND package_test_args -DTOOLCHAIN=${CMAKE_TOOLCHAIN_FILE} -DRUNNER=${CMAKE_BINARY_DIR}/wine-run)
  endif()
  add_test(NAME install_and_find_package
    COMMAND ${CMAKE_COMMAND} ${package_test_args} -P ${PROJECT_SOURCE_DIR}/cmake/package_test.cmake)
  set_tests_properties(install_and_find_package PROPERTIES LABELS unit TIMEOUT 300)
  if(CMAKE_CROSSCOMPILING)
    set_tests_properties(install_and_find_package PROPERTIES FIXTURES_REQUIRED wine)
  endif()
endif()

if(SGIFLT_TESTS AND WIN32 AND TARGET flthost)
  # Microsoft's compiler and linker are not at hand; clang in its MSVC mode
  # and lld-link stand in for them where they are installed.
  find_program(SGIFLT_MSVC_CLANG NAMES clang)
  find_program(SGIFLT_LLD_LINK NAMES lld-link)
  # The zip as a host author gets it: unpacked, its links followed, the
  # example host built against it with the mingw compiler both ways (import
  # library from mingw and the one for Microsoft's linker) and run, and a
  # host from the header alone.
  add_test(NAME zip_package_builds_the_host_example
    COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
            -DWORK_DIR=${CMAKE_BINARY_DIR}/zip-test -DC_COMPILER=${CMAKE_C_COMPILER}
            -DRUNNER=${CMAKE_BINARY_DIR}/wine-run
            -DFULL_VOLUME_SCRIPT=${PROJECT_SOURCE_DIR}/tests/flthost/small_volume.sh
            -DMSVC_CLANG=${SGIFLT_MSVC_CLANG} -DLLD_LINK=${SGIFLT_LLD_LINK}
            -P ${PROJECT_SOURCE_DIR}/cmake/zip_test.cmake)
  set_tests_properties(zip_package_builds_the_host_example PROPERTIES LABELS unit TIMEOUT 600
    FIXTURES_REQUIRED wine)
  find_program(SGIFLT_OBJDUMP NAMES i686-w64-mingw32-objdump objdump REQUIRED)
  add_test(NAME flthost_imports_system_dlls_only
    COMMAND sh ${PROJECT_SOURCE_DIR}/tools/flthost/check_imports.sh ${SGIFLT_OBJDUMP} $<TARGET_FILE:flthost>)
  set_tests_properties(flthost_imports_system_dlls_only PROPERTIES LABELS unit)
endif()
