# Helpers shared by every subsystem's CMakeLists.
#
# ruvo_library(name SOURCES ... DEPS ...): a static library of one subsystem; include
#   paths are rooted at src/ ("core/error.h").
# ruvo_test(name SOURCES ... DEPS ... [TSAN]): a GoogleTest executable registered with
#   CTest. TSAN marks suites that the ThreadSanitizer build runs; with RUVO_TSAN_ONLY on
#   (the Tsan build) only those are created.
option(RUVO_TSAN_ONLY "Create only the test suites marked for ThreadSanitizer" OFF)

add_custom_target(ruvo_tests)

function(ruvo_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

function(ruvo_test name)
  cmake_parse_arguments(ARG "TSAN" "" "SOURCES;DEPS" ${ARGN})
  if(RUVO_TSAN_ONLY AND NOT ARG_TSAN)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  add_dependencies(ruvo_tests ${name})
  include(GoogleTest)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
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
