# Helpers shared by the subsystem folders.

# kivo_library(name SOURCES ... LIBS ...): a static library of one subsystem. Sources are
# listed explicitly; headers are found from the repository root ("desktop/shell/capture_log.h").
function(kivo_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
endfunction()

# Every test runs with a temporary HOME and XDG folders of its own (tools/test-env/home), never the
# caller's: add_test is wrapped here, before any folder adds a test, so none can be added without
# them. Only the add_test(NAME ... COMMAND ...) form is used in this project.
function(add_test)
  cmake_parse_arguments(T "COMMAND_EXPAND_LISTS" "NAME;WORKING_DIRECTORY" "COMMAND;CONFIGURATIONS"
    ${ARGN})
  if(NOT T_NAME OR NOT T_COMMAND)
    message(FATAL_ERROR "add_test: use the form add_test(NAME name COMMAND command ...)")
  endif()
  list(POP_FRONT T_COMMAND program)
  # The wrapper comes first, so a target named as the program is named by its file.
  if(TARGET ${program})
    set(program $<TARGET_FILE:${program}>)
  endif()
  set(options)
  if(T_WORKING_DIRECTORY)
    list(APPEND options WORKING_DIRECTORY ${T_WORKING_DIRECTORY})
  endif()
  if(T_CONFIGURATIONS)
    list(APPEND options CONFIGURATIONS ${T_CONFIGURATIONS})
  endif()
  if(T_COMMAND_EXPAND_LISTS)
    list(APPEND options COMMAND_EXPAND_LISTS)
  endif()
  _add_test(NAME ${T_NAME} COMMAND ${PROJECT_SOURCE_DIR}/tools/test-env/home ${program} ${T_COMMAND}
    ${options})
endfunction()

# Every GoogleTest program fails when it runs with the caller's own HOME (base/test_home_guard.cpp).
add_library(kivo_test_home_guard OBJECT ${PROJECT_SOURCE_DIR}/base/test_home_guard.cpp)
target_link_libraries(kivo_test_home_guard PRIVATE GTest::gtest)

# kivo_test(name SOURCES ... LIBS ...): one GoogleTest program, run by CTest as one test.
# Tests run with the repository root as KIVO_SOURCE_DIR so fixtures under testdata/ can be found.
function(kivo_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} kivo_test_home_guard GTest::gmock
    GTest::gtest_main)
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
