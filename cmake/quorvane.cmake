# Helpers shared by every package's CMakeLists.txt.
#
# A package is a folder under src/ with its own CMakeLists.txt; packages may
# nest (src/a and src/a/b are two packages, and a file belongs to the deepest
# package folder that holds it). The library of package src/a/b is
# quorvane_a_b, its test binary quorvane_a_b_test.
#
# Layering: a file may include headers ("src/<package>/...") of its own
# package and of the packages whose libraries its target lists in DEPS; a test
# file also those of its test's DEPS. A header counts as its package
# library's file, a test header (*_test.h, *_test_util.h) as its tests'. The
# `Layering.DeclaredIncludes` test (cmake/check_layering.sh) refuses every
# other include of src/, and any .cc under src/ that no target compiles.

# Warnings fail the build in the test and fuzz trees, which CI builds. The
# Release tree (`make build`, `make run`, benchmarks) only reports them: at
# -O3 g++ 12 reports -Wrestrict and -Wformat-truncation inside the standard
# library on code that is correct, and that must not keep the service from
# building.
set(QUORVANE_WARNINGS -Wall -Wextra)
if(NOT CMAKE_BUILD_TYPE STREQUAL "Release")
  list(APPEND QUORVANE_WARNINGS -Werror)
endif()

# Programs link with lld where it is installed: a test binary carries every
# library it depends on, sanitizer-instrumented, and the default linker spends
# about 2.5 times the CPU of lld on the largest of them.
find_program(QUORVANE_LLD NAMES ld.lld)
if(QUORVANE_LLD)
  add_link_options(-fuse-ld=lld)
endif()

# Precompiled headers. Nearly all of what a translation unit parses is the
# standard library and fmt (65,000 lines for a few hundred of ours), so each
# tree builds those once into a precompiled header and every target reuses
# it: one for libraries and programs, one that adds GoogleTest for tests. A
# reused header must have been built with the same flags and macros as its
# user, or g++ silently parses the text instead; CMake passes -Winvalid-pch,
# which -Werror makes fatal, so a mismatch breaks the test tree rather than
# its build time. The macros are the same because every user also links
# fmt::fmt (FMT_SHARED) and, for tests, GTest (GTEST_HAS_PTHREAD), and all
# compile with -pthread (_REENTRANT), which RE2's users get from its
# pkg-config file.
# cmake/check_thread_safety.sh drops the header again for clang, so that a
# file that leans on it for an include it does not write still fails there.
# Off by default: measured with g++ alone, a cold test tree with both this
# and QUORVANE_UNITY costs 0.87 of the CPU time without, short of the aim,
# and the whole test tree has not yet passed with them on. Alone it does not
# pay in the sanitizer tree: a test unit spends more than half its time in
# instrumented code generation, and loading the 130 MB header (std, fmt,
# GoogleTest) cost more than the parse it saved.
option(QUORVANE_PCH "Precompile the standard library, fmt and GoogleTest" OFF)
set(QUORVANE_PCH_HEADERS
    <algorithm> <any> <array> <atomic> <cerrno> <chrono> <cmath>
    <condition_variable> <cstddef> <cstdint> <cstdio> <cstdlib> <cstring>
    <deque> <filesystem> <functional> <future> <initializer_list> <iterator>
    <limits> <map> <memory> <mutex> <optional> <random> <set> <span>
    <string> <string_view> <thread> <tuple> <type_traits> <unordered_map>
    <unordered_set> <utility> <variant> <vector>
    <fmt/format.h>)
set(QUORVANE_TEST_PCH_HEADERS ${QUORVANE_PCH_HEADERS} <gtest/gtest.h>)

# _quorvane_pch_target(<name> <headers...>): an object library that only
# builds the precompiled header `name` for others to reuse.
function(_quorvane_pch_target name)
  set(src ${CMAKE_BINARY_DIR}/${name}.cc)
  if(NOT EXISTS ${src})
    file(WRITE ${src} "// Only here to give ${name} a translation unit.\n")
  endif()
  add_library(${name} OBJECT ${src})
  target_compile_options(${name} PRIVATE ${QUORVANE_WARNINGS} -pthread)
  target_precompile_headers(${name} PRIVATE ${ARGN})
endfunction()

if(QUORVANE_PCH)
  _quorvane_pch_target(quorvane_pch ${QUORVANE_PCH_HEADERS})
  target_link_libraries(quorvane_pch PRIVATE fmt::fmt Threads::Threads)
  if(QUORVANE_TESTS)
    _quorvane_pch_target(quorvane_test_pch ${QUORVANE_TEST_PCH_HEADERS})
    target_link_libraries(quorvane_test_pch PRIVATE fmt::fmt Threads::Threads
                                                    GTest::gtest)
  endif()
endif()

# Unity builds: most of what stays after the precompiled header is the same
# templates (strings, containers, GoogleTest) instantiated and compiled once
# per translation unit, so a target's files are compiled eight at a time as
# one unit. Files of one target therefore must not define the same name in
# their anonymous namespaces. cmake/check_thread_safety.sh still checks each
# file alone.
# Off by default (see QUORVANE_PCH); a batch also lets g++ inline further
# and warn anew under -Werror.
option(QUORVANE_UNITY "Compile each target's files in batches" OFF)
set(QUORVANE_UNITY_BATCH 8)
# Targets whose files still repeat a name (a helper, a constant) in their
# anonymous namespaces, or lean on a `using` of their own, and so compile
# one file at a time.
set(QUORVANE_UNITY_SKIP
    quorvane_cmd_quorvane_test
    quorvane_destination
    quorvane_engine_test
    quorvane_grok
    quorvane_http
    quorvane_logger_test
    quorvane_models_test
    quorvane_pelidra_ast_test
    quorvane_pelidra_parser
    quorvane_point_test
    quorvane_ptinput_funcs
    quorvane_ptinput_funcs_test
    quorvane_ptinput_plmap
    quorvane_ptinput_test
    quorvane_source_test
    quorvane_store_test
    quorvane_timeutil
    quorvane_timeutil_test
    quorvane_transport)

function(_quorvane_use_unity target)
  if(QUORVANE_UNITY AND NOT target IN_LIST QUORVANE_UNITY_SKIP)
    set_target_properties(${target} PROPERTIES
      UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QUORVANE_UNITY_BATCH})
  endif()
endfunction()

# quorvane_use_pch(<target> [TEST]): compiles `target` with the tree's
# precompiled header (the test one with TEST).
function(quorvane_use_pch target)
  if(NOT QUORVANE_PCH)
    return()
  endif()
  cmake_parse_arguments(ARG "TEST" "" "" ${ARGN})
  target_compile_options(${target} PRIVATE -pthread)
  if(ARG_TEST)
    target_precompile_headers(${target} REUSE_FROM quorvane_test_pch)
    target_link_libraries(${target} PRIVATE fmt::fmt Threads::Threads
                                            GTest::gtest)
  else()
    target_precompile_headers(${target} REUSE_FROM quorvane_pch)
    target_link_libraries(${target} PRIVATE fmt::fmt Threads::Threads)
  endif()
endfunction()

# The package of the calling CMakeLists.txt as a folder relative to the
# repository root ("src/a/b").
function(_quorvane_package out)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  if(NOT rel MATCHES "^src/[^.]")
    message(FATAL_ERROR
      "${CMAKE_CURRENT_LIST_FILE}: packages live in folders under src/")
  endif()
  set(${out} ${rel} PARENT_SCOPE)
endfunction()

# Checks that `name` is the path-derived name of the calling package's
# target: "quorvane_" + the folder under src/ with "/" as "_" + `suffix`.
function(_quorvane_check_name kind name suffix)
  _quorvane_package(pkg)
  string(REGEX REPLACE "^src/" "" rel ${pkg})
  string(REPLACE "/" "_" want "quorvane_${rel}${suffix}")
  if(NOT name STREQUAL want)
    message(FATAL_ERROR
      "${CMAKE_CURRENT_LIST_FILE}: the ${kind} of package ${pkg} is named "
      "${want}, not ${name}")
  endif()
endfunction()

# Records a target's files and DEPS for the layering check.
function(_quorvane_record_layering target role deps)
  _quorvane_package(pkg)
  set(files "")
  foreach(src IN LISTS ARGN)
    get_filename_component(abs ${src} ABSOLUTE BASE_DIR
                           ${CMAKE_CURRENT_SOURCE_DIR})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${abs})
    list(APPEND files ${rel})
  endforeach()
  set_property(GLOBAL APPEND PROPERTY QUORVANE_LAYERING_TARGETS ${target})
  set_property(GLOBAL PROPERTY QUORVANE_LAYERING_${target}_PACKAGE ${pkg})
  set_property(GLOBAL PROPERTY QUORVANE_LAYERING_${target}_ROLE ${role})
  set_property(GLOBAL PROPERTY QUORVANE_LAYERING_${target}_DEPS ${deps})
  set_property(GLOBAL PROPERTY QUORVANE_LAYERING_${target}_FILES ${files})
endfunction()

# quorvane_library(quorvane_<package> SOURCES ... [DEPS ...])
# A static library for one package folder; its headers are included as
# "src/<package>/<file>.h" relative to the repository root.
function(quorvane_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  _quorvane_check_name(library ${name} "")
  _quorvane_package(pkg)
  set_property(GLOBAL PROPERTY QUORVANE_PACKAGE_OF_${name} ${pkg})
  _quorvane_record_layering(${name} lib "${ARG_DEPS}" ${ARG_SOURCES})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${QUORVANE_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  quorvane_use_pch(${name})
  _quorvane_use_unity(${name})
endfunction()

# quorvane_test(quorvane_<package>_test SOURCES ... [DEPS ...])
# One GoogleTest binary per package, registered test by test with CTest.
function(quorvane_test name)
  if(NOT QUORVANE_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  _quorvane_check_name("test binary" ${name} "_test")
  _quorvane_record_layering(${name} test "${ARG_DEPS}" ${ARG_SOURCES})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${QUORVANE_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock
                                        GTest::gtest_main)
  quorvane_use_pch(${name} TEST)
  _quorvane_use_unity(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
                       PROPERTIES ENVIRONMENT "TZ=UTC"
                       ENVIRONMENT_MODIFICATION
                       "QUORVANE_SOURCE_DIR=set:${CMAKE_SOURCE_DIR}")
endfunction()

# quorvane_declare_includes(<file> DEPS ...)
# Declares what a program outside src/ (a benchmark, a fuzz target) may
# include: the packages of the quorvane_* libraries in DEPS.
function(quorvane_declare_includes file)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  get_filename_component(abs ${file} ABSOLUTE BASE_DIR
                         ${CMAKE_CURRENT_SOURCE_DIR})
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${abs})
  string(MAKE_C_IDENTIFIER ${rel} id)
  set_property(GLOBAL APPEND PROPERTY QUORVANE_LAYERING_TARGETS ${id})
  set_property(GLOBAL PROPERTY QUORVANE_LAYERING_${id}_PACKAGE "-")
  set_property(GLOBAL PROPERTY QUORVANE_LAYERING_${id}_ROLE program)
  set_property(GLOBAL PROPERTY QUORVANE_LAYERING_${id}_DEPS ${ARG_DEPS})
  set_property(GLOBAL PROPERTY QUORVANE_LAYERING_${id}_FILES ${rel})
endfunction()

# The packages of the package libraries among `deps`; other targets and
# system libraries declare no package.
function(_quorvane_packages_of out)
  set(pkgs "")
  foreach(dep IN LISTS ARGN)
    get_property(pkg GLOBAL PROPERTY QUORVANE_PACKAGE_OF_${dep})
    if(pkg)
      list(APPEND pkgs ${pkg})
    elseif(dep MATCHES "^quorvane_" AND NOT TARGET ${dep})
      message(FATAL_ERROR "${dep} is a DEPS entry but no package defines it")
    endif()
  endforeach()
  set(${out} ${pkgs} PARENT_SCOPE)
endfunction()

# quorvane_write_layering(<package folders...>)
# Writes ${CMAKE_BINARY_DIR}/layering.txt for cmake/check_layering.sh, once
# every package has been added. Lines:
#   package <folder>
#   target <name> <role> <package> allows <folders...>
#   file <name> <path>
# A test target allows what its package's library allows, its own DEPS and
# its package.
function(quorvane_write_layering)
  set(text "")
  foreach(pkg IN LISTS ARGN)
    string(APPEND text "package ${pkg}\n")
  endforeach()
  get_property(targets GLOBAL PROPERTY QUORVANE_LAYERING_TARGETS)
  foreach(target IN LISTS targets)
    get_property(pkg GLOBAL PROPERTY QUORVANE_LAYERING_${target}_PACKAGE)
    get_property(role GLOBAL PROPERTY QUORVANE_LAYERING_${target}_ROLE)
    get_property(deps GLOBAL PROPERTY QUORVANE_LAYERING_${target}_DEPS)
    get_property(files GLOBAL PROPERTY QUORVANE_LAYERING_${target}_FILES)
    _quorvane_packages_of(allowed ${deps})
    if(NOT role STREQUAL "program")
      list(APPEND allowed ${pkg})
    endif()
    if(role STREQUAL "test")
      string(REGEX REPLACE "^src/" "" rel ${pkg})
      string(REPLACE "/" "_" lib "quorvane_${rel}")
      get_property(lib_deps GLOBAL PROPERTY QUORVANE_LAYERING_${lib}_DEPS)
      _quorvane_packages_of(lib_allowed ${lib_deps})
      list(APPEND allowed ${lib_allowed})
    endif()
    list(REMOVE_DUPLICATES allowed)
    list(JOIN allowed " " allowed_text)
    string(APPEND text "target ${target} ${role} ${pkg} allows ${allowed_text}\n")
    foreach(file IN LISTS files)
      string(APPEND text "file ${target} ${file}\n")
    endforeach()
  endforeach()
  file(WRITE ${CMAKE_BINARY_DIR}/layering.txt "${text}")
endfunction()

# quorvane_benchmark(<name> SOURCES ... [DEPS ...])
# Its main is bench/main.cc (quorvane_bench_main): the process's start-up,
# then the benchmarks.
function(quorvane_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${QUORVANE_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark
                                        quorvane_bench_main)
endfunction()
