# Compiler settings for our own targets, and the helper functions every folder uses.

if(SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

set(QM_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)

# qm_target_name(<out>) : the target name of the current folder, its path with "/" turned to "_"
# ("ferrowick/pkg/jsonrpc" -> "ferrowick_pkg_jsonrpc").
function(qm_target_name out)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" name "${rel}")
  string(REPLACE "-" "_" name "${name}")
  string(REPLACE "." "_" name "${name}")
  set(${out} ${name} PARENT_SCOPE)
endfunction()

# qm_library(SOURCES a.cpp ... DEPS lib ...) : the static library of the current folder. Headers
# are included by their path from the repository root ("support/error.h").
function(qm_library)
  cmake_parse_arguments(A "" "NAME" "SOURCES;DEPS" ${ARGN})
  if(A_NAME)
    set(name ${A_NAME})
  else()
    qm_target_name(name)
  endif()
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${QM_WARNINGS})
  target_link_libraries(${name} PUBLIC ${A_DEPS})
endfunction()

# qm_executable(NAME prog SOURCES ... DEPS ...)
function(qm_executable)
  cmake_parse_arguments(A "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${A_NAME} ${A_SOURCES})
  target_include_directories(${A_NAME} PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(${A_NAME} PRIVATE ${QM_WARNINGS})
  target_compile_definitions(${A_NAME} PRIVATE QM_VERSION="${VERSION}")
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS})
  if(MIMALLOC_LIBRARY)
    # Needed even though no object names it: its malloc replaces the C library's.
    target_link_libraries(${A_NAME} PRIVATE "-Wl,--push-state,--no-as-needed" ${MIMALLOC_LIBRARY} "-Wl,--pop-state")
  endif()
endfunction()

# qm_gtest(NAME test SOURCES ... DEPS ... LABELS unit [TIMEOUT s]) : a GoogleTest program run by ctest.
function(qm_gtest)
  cmake_parse_arguments(A "" "NAME;TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${A_NAME} ${A_SOURCES})
  target_include_directories(${A_NAME} PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(${A_NAME} PRIVATE ${QM_WARNINGS})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  add_test(NAME ${A_NAME} COMMAND ${A_NAME})
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set_tests_properties(${A_NAME} PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT}
    ENVIRONMENT "QM_BIN_DIR=${CMAKE_BINARY_DIR}/bin;QM_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()

# qm_script_test(NAME test COMMAND prog args... LABELS e2e [TIMEOUT s]) : a test script run by ctest
# with QM_BIN_DIR (our programs) and QM_SOURCE_DIR in its environment.
function(qm_script_test)
  cmake_parse_arguments(A "" "NAME;TIMEOUT" "COMMAND;LABELS;DEPENDS" ${ARGN})
  add_test(NAME ${A_NAME} COMMAND ${A_COMMAND} WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  if(NOT A_LABELS)
    set(A_LABELS e2e)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 600)
  endif()
  set_tests_properties(${A_NAME} PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT}
    ENVIRONMENT "QM_BIN_DIR=${CMAKE_BINARY_DIR}/bin;QM_SOURCE_DIR=${CMAKE_SOURCE_DIR};QM_BUILD_DIR=${CMAKE_BINARY_DIR}")
endfunction()
