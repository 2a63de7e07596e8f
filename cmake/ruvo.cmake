# Helpers shared by every subsystem's CMakeLists.
#
# ruvo_library(name SOURCES ... DEPS ...): a static library of one subsystem; include
#   paths are rooted at src/ ("core/error.h").
# ruvo_test(name SOURCES ... DEPS ... [TSAN]): a GoogleTest executable registered with
#   CTest as one test. TSAN marks suites that the ThreadSanitizer build runs; with
#   RUVO_TSAN_ONLY on (the Tsan build) only those are created.
option(RUVO_TSAN_ONLY "Create only the test suites marked for ThreadSanitizer" OFF)

add_custom_target(ruvo_tests)

function(ruvo_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# Sanitizer settings every test run gets, whether from scripts/test or a plain ctest:
# leak detection on with the suppressions of proven library leaks, UBSan stacks, and
# ThreadSanitizer stopping at the first report.
set(RUVO_TEST_ENVIRONMENT)
if(CMAKE_BUILD_TYPE STREQUAL "Asan")
  list(APPEND RUVO_TEST_ENVIRONMENT
    "ASAN_OPTIONS=detect_leaks=1"
    "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/lsan.supp:print_suppressions=0"
    "UBSAN_OPTIONS=print_stacktrace=1")
elseif(CMAKE_BUILD_TYPE STREQUAL "Tsan")
  list(APPEND RUVO_TEST_ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1")
endif()

# One CTest test per suite executable: every case of a suite runs in one process, so the
# process start (sanitizer runtime, static set-up, a suite's shared servers and
# certificates) is paid once per suite rather than once per case. A failure still names
# its cases: ctest --output-on-failure prints the suite's output, whose closing lines
# list every failed case, and the last "[ RUN ]" line names a case that hung. The time
# limit covers the whole suite. One case alone: run the executable with --gtest_filter.
set(RUVO_SUITE_TIMEOUT 900 CACHE STRING "Time limit in seconds for one test suite executable under CTest")

function(ruvo_test name)
  cmake_parse_arguments(ARG "TSAN" "" "SOURCES;DEPS" ${ARGN})
  if(RUVO_TSAN_ONLY AND NOT ARG_TSAN)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  add_dependencies(ruvo_tests ${name})
  add_test(NAME ${name} COMMAND ${name} --gtest_color=no)
  set_tests_properties(${name} PROPERTIES TIMEOUT ${RUVO_SUITE_TIMEOUT} ENVIRONMENT "${RUVO_TEST_ENVIRONMENT}")
endfunction()

# Adds every immediate subdirectory of the current source directory that has a
# CMakeLists.txt, so subsystems can be added without editing a shared list.
function(ruvo_add_subdirectories)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
