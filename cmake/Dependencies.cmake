# Third-party libraries, all from Debian packages installed by scripts/bootstrap.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(Boost 1.81.0 EXACT CONFIG REQUIRED COMPONENTS url)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(yaml-cpp REQUIRED)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
find_package(fmt REQUIRED)
find_package(ZLIB REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)

pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(TOMLPP REQUIRED IMPORTED_TARGET tomlplusplus)
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
find_library(CRYPT_LIBRARY crypt REQUIRED)
# The programs allocate through mimalloc: a request passes through many small, short-lived
# objects (coroutine frames, header strings) on several threads, which the C library's allocator
# serves with arena locks. The sanitizer and fuzz builds keep their own allocators.
if(NOT SANITIZE AND NOT FUZZ)
  find_library(MIMALLOC_LIBRARY mimalloc REQUIRED)
endif()

# Beast and Asio are header-only; this target carries their settings.
add_library(qm_boost INTERFACE)
target_link_libraries(qm_boost INTERFACE Boost::headers Threads::Threads)
target_compile_definitions(qm_boost INTERFACE BOOST_ASIO_NO_DEPRECATED BOOST_BEAST_USE_STD_STRING_VIEW)
# GCC 12 reports a false maybe-uninitialized inside Beast's parser (boost::optional in
# content_length) wherever the parser is instantiated.
target_compile_options(qm_boost INTERFACE $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>)
