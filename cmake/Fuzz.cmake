# The libFuzzer build (FUZZ=ON, clang only): every library is built with coverage instrumentation
# and AddressSanitizer/UndefinedBehaviorSanitizer, and tests/fuzz adds one fuzz program per parser.
# The GCC build never sees the fuzz programs.

if(FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "FUZZ=ON needs clang (CC=clang CXX=clang++); scripts/fuzz configures it")
  endif()
  if(SANITIZE)
    message(FATAL_ERROR "FUZZ=ON brings its own sanitizers: leave SANITIZE off")
  endif()
  # clang 14 cannot emit the function-type check of UndefinedBehaviorSanitizer for coroutines
  # ("cannot represent a difference across sections"): that one check is left out.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# qm_fuzz(NAME target DEPS lib ...) : the fuzz program fuzz_<target> from tests/fuzz/<target>/<target>.cpp,
# built by the "fuzz" target.
function(qm_fuzz)
  cmake_parse_arguments(A "" "NAME" "DEPS" ${ARGN})
  set(exe fuzz_${A_NAME})
  add_executable(${exe} ${CMAKE_CURRENT_SOURCE_DIR}/${A_NAME}/${A_NAME}.cpp)
  target_include_directories(${exe} PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(${exe} PRIVATE ${QM_WARNINGS})
  target_link_libraries(${exe} PRIVATE ${A_DEPS})
  target_link_options(${exe} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzz ${exe})
endfunction()
