# libpng for the Windows build: Debian has zlib built for mingw but no
# libpng, so the same libpng 1.6 that the native build links is compiled
# here from Debian's source package, which cmake/install-deps.sh fetches
# into build/deps/libpng (or name another tree with SGIFLT_LIBPNG_SOURCE).
# Gives PNG::PNG and ZLIB::ZLIB, both static: flthost.exe needs no DLL of
# theirs.
set(SGIFLT_LIBPNG_SOURCE ${PROJECT_SOURCE_DIR}/build/deps/libpng CACHE PATH
  "libpng 1.6 source tree for the Windows build")
if(NOT EXISTS ${SGIFLT_LIBPNG_SOURCE}/png.h OR
   NOT EXISTS ${SGIFLT_LIBPNG_SOURCE}/scripts/pnglibconf.h.prebuilt)
  message(FATAL_ERROR "no libpng source in ${SGIFLT_LIBPNG_SOURCE}: run "
    "'cmake/install-deps.sh win32' (as root) to fetch it, or set SGIFLT_LIBPNG_SOURCE")
endif()

set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB REQUIRED)

# The library's own default configuration, as its makefiles use it.
set(_sgiflt_png_config ${CMAKE_BINARY_DIR}/libpng-config)
configure_file(${SGIFLT_LIBPNG_SOURCE}/scripts/pnglibconf.h.prebuilt
  ${_sgiflt_png_config}/pnglibconf.h COPYONLY)
set(_sgiflt_png_sources)
foreach(name png pngerror pngget pngmem pngpread pngread pngrio pngrtran pngrutil pngset
             pngtrans pngwio pngwrite pngwtran pngwutil)
  list(APPEND _sgiflt_png_sources ${SGIFLT_LIBPNG_SOURCE}/${name}.c)
endforeach()
add_library(sgiflt_libpng STATIC ${_sgiflt_png_sources})
target_include_directories(sgiflt_libpng SYSTEM PUBLIC ${SGIFLT_LIBPNG_SOURCE} ${_sgiflt_png_config})
target_link_libraries(sgiflt_libpng PUBLIC ZLIB::ZLIB)
# Someone else's code: its warnings are not ours to fix.
target_compile_options(sgiflt_libpng PRIVATE -w)
add_library(PNG::PNG ALIAS sgiflt_libpng)
unset(_sgiflt_png_config)
unset(_sgiflt_png_sources)
