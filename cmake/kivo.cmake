# Helpers shared by the subsystem folders.

# kivo_library(name SOURCES ... LIBS ...): a static library of one subsystem. Sources are
# listed explicitly; headers are found from the repository root ("desktop/shell/capture_log.h").
function(kivo_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
endfunction()

# kivo_test(name SOURCES ... LIBS ...): one GoogleTest program, run by CTest as one test.
# Tests run with the repository root as KIVO_SOURCE_DIR so fixtures under testdata/ can be found.
function(kivo_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES
    TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "KIVO_SOURCE_DIR=${PROJECT_SOURCE_DIR};KIVO_BINARY_DIR=${PROJECT_BINARY_DIR}")
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
endfunction()

# kivo_headers_of(target imported): compiles `target` against the imported library's headers without
# linking it, for libraries the program opens itself on first use (platform/linux/lazy_library.h).
function(kivo_headers_of target imported)
  target_include_directories(${target} PRIVATE
    $<TARGET_PROPERTY:${imported},INTERFACE_INCLUDE_DIRECTORIES>)
  target_compile_options(${target} PRIVATE $<TARGET_PROPERTY:${imported},INTERFACE_COMPILE_OPTIONS>)
endfunction()
