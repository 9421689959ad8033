# Imported targets for every system library Zezido builds on, all found through pkg-config
# (the Debian -dev packages that scripts/install-deps installs).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

function(zezido_pkg target)
  # zezido_pkg(<alias> <pkg-config module>...) → imported target zezido_dep::<alias>
  pkg_check_modules(_zz_${target} REQUIRED IMPORTED_TARGET ${ARGN})
  add_library(zezido_dep::${target} ALIAS PkgConfig::_zz_${target})
endfunction()

zezido_pkg(ffmpeg libavformat libavcodec libavutil libswscale libswresample)
zezido_pkg(webp libwebp libwebpdemux libwebpmux)
zezido_pkg(avif libavif)
zezido_pkg(heif libheif)
zezido_pkg(png libpng)
zezido_pkg(turbojpeg libturbojpeg)
zezido_pkg(cairo cairo pangocairo pango)
zezido_pkg(zip libzip)
zezido_pkg(brotlienc libbrotlienc)
zezido_pkg(brotlidec libbrotlidec)
# cpp-httplib: the HTTP client of the bridge's tests and the workspace benchmark only.
zezido_pkg(httplib cpp-httplib)
zezido_pkg(icu icu-uc)

# giflib and LAME ship no pkg-config file.
find_library(ZEZIDO_GIF_LIB gif REQUIRED)
add_library(zezido_dep::gif UNKNOWN IMPORTED)
set_target_properties(zezido_dep::gif PROPERTIES IMPORTED_LOCATION ${ZEZIDO_GIF_LIB})
find_library(ZEZIDO_LAME_LIB mp3lame REQUIRED)
add_library(zezido_dep::lame UNKNOWN IMPORTED)
set_target_properties(zezido_dep::lame PROPERTIES IMPORTED_LOCATION ${ZEZIDO_LAME_LIB})

find_package(nlohmann_json 3.11 REQUIRED)
# Boost.Beast and Boost.Asio (the bridge's HTTP server) are header-only; they need only Threads.
find_package(Boost 1.81 REQUIRED CONFIG COMPONENTS headers)
add_library(zezido_dep::beast INTERFACE IMPORTED)
target_link_libraries(zezido_dep::beast INTERFACE Boost::headers Threads::Threads)
target_compile_definitions(zezido_dep::beast INTERFACE BOOST_ASIO_NO_DEPRECATED)

if(ZEZIDO_WINDOW)
  zezido_pkg(webkit webkit2gtk-4.1 gtk+-3.0)
endif()
if(ZEZIDO_TESTS)
  find_package(GTest REQUIRED)
endif()
if(ZEZIDO_BENCH)
  find_package(benchmark REQUIRED)
endif()
