# cmake --install: the module, its public header, flthost, and a package
# config so that another project can say find_package(sgiflt).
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

# A consumer project builds the README's host example against the installed
# package, and runs it where it can.
if(SGIFLT_TESTS AND NOT CMAKE_CROSSCOMPILING)
  add_test(NAME install_and_find_package
    COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
      -DWORK_DIR=${CMAKE_BINARY_DIR}/package-test -DGENERATOR=${CMAKE_GENERATOR}
      "-DC_FLAGS=${CMAKE_C_FLAGS}" "-DLINK_FLAGS=${CMAKE_EXE_LINKER_FLAGS}"
      -P ${PROJECT_SOURCE_DIR}/cmake/package_test.cmake)
  set_tests_properties(install_and_find_package PROPERTIES LABELS unit TIMEOUT 300)
endif()

if(SGIFLT_TESTS AND WIN32 AND TARGET flthost)
  find_program(SGIFLT_OBJDUMP NAMES i686-w64-mingw32-objdump objdump REQUIRED)
  add_test(NAME flthost_imports_system_dlls_only
    COMMAND sh ${PROJECT_SOURCE_DIR}/tools/flthost/check_imports.sh ${SGIFLT_OBJDUMP} $<TARGET_FILE:flthost>)
  set_tests_properties(flthost_imports_system_dlls_only PROPERTIES LABELS unit)
endif()
