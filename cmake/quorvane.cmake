# Helpers shared by every package's CMakeLists.txt.

set(QUORVANE_WARNINGS -Wall -Wextra -Werror)

# quorvane_library(<name> SOURCES ... [DEPS ...])
# A static library for one package folder; its headers are included as
# "src/<package>/<file>.h" relative to the repository root.
function(quorvane_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${QUORVANE_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# quorvane_test(<name> SOURCES ... [DEPS ...])
# One GoogleTest binary per subsystem, registered test by test with CTest.
function(quorvane_test name)
  if(NOT QUORVANE_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${QUORVANE_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock
                                        GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
                       PROPERTIES ENVIRONMENT "TZ=UTC")
endfunction()

# quorvane_benchmark(<name> SOURCES ... [DEPS ...])
function(quorvane_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${QUORVANE_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark
                                        benchmark::benchmark_main)
endfunction()
