# Helper functions shared by every directory.
#
# One directory is one static library named after its path
# ("local-tarvocloud/util/config" -> local_tarvocloud_util_config).

set(TC_WARNINGS -Wall -Wextra -Werror -Wno-unused-parameter -Wno-missing-field-initializers)
if(TC_FUZZ)
  # The g++ build holds the warnings line; clang's extra warnings must not stop fuzzing.
  list(REMOVE_ITEM TC_WARNINGS -Werror)
  # The lock annotations hold in clang's build as they do in scripts/threadsafety.
  list(APPEND TC_WARNINGS -Wthread-safety -Werror=thread-safety)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  # At -O3 g++ 12 reports overlapping copies and uninitialised reads inside libstdc++'s own
  # string code ("literal" + std::string, arrays of records holding strings), faults of
  # the compiler fixed in 13. The Release build still prints them; the development and CI
  # builds (-O2) keep them errors like every other warning.
  list(APPEND TC_WARNINGS $<$<CONFIG:Release>:-Wno-error=restrict> $<$<CONFIG:Release>:-Wno-error=maybe-uninitialized>)
endif()

function(tc_target_name out dir)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${dir})
  string(REPLACE "/" "_" name "${rel}")
  string(REPLACE "-" "_" name "${name}")
  set(${out} ${name} PARENT_SCOPE)
endfunction()

# Adds every child directory that has a CMakeLists.txt, so a new package needs
# no edit of its parent.
function(tc_subdirs)
  file(GLOB children LIST_DIRECTORIES true CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

function(tc_apply_common target)
  target_compile_options(${target} PRIVATE ${TC_WARNINGS})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/gen)
endfunction()

# tc_library([NAME n] SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# Without SOURCES, every *.cpp of the directory that is not a test, bench or fuzz file.
# A library in a "testing" folder (at any depth) is test support: only tests may link it,
# and only it may link GoogleTest (tc_check_test_only).
function(tc_library)
  cmake_parse_arguments(A "" "NAME" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(A_NAME)
    set(name ${A_NAME})
  else()
    tc_target_name(name ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  if(NOT A_SOURCES)
    file(GLOB A_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    list(FILTER A_SOURCES EXCLUDE REGEX "_(test|bench|fuzz)\\.cpp$")
  endif()
  if(A_SOURCES)
    add_library(${name} STATIC ${A_SOURCES})
    tc_apply_common(${name})
    target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/gen)
    target_link_libraries(${name} INTERFACE ${A_DEPS})
  endif()
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  if("/${rel}/" MATCHES "/testing/")
    set_property(GLOBAL APPEND PROPERTY TC_TEST_ONLY_LIBRARIES ${name})
  else()
    set_property(GLOBAL APPEND PROPERTY TC_PRODUCTION_LIBRARIES ${name})
  endif()
  set(TC_LAST_LIBRARY ${name} PARENT_SCOPE)
endfunction()

# Fails the configuration when a production library links test support or GoogleTest.
# Each library's own links are checked, so a chain through another library is caught there.
function(tc_check_test_only)
  get_property(test_only GLOBAL PROPERTY TC_TEST_ONLY_LIBRARIES)
  get_property(production GLOBAL PROPERTY TC_PRODUCTION_LIBRARIES)
  foreach(lib ${production})
    get_target_property(type ${lib} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(deps ${lib} INTERFACE_LINK_LIBRARIES)
    else()
      get_target_property(deps ${lib} LINK_LIBRARIES)
    endif()
    foreach(dep ${deps})
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" dep "${dep}")
      if(dep IN_LIST test_only OR dep MATCHES "^GTest::")
        message(FATAL_ERROR "${lib} is production code and links the test support ${dep}")
      endif()
    endforeach()
  endforeach()
endfunction()

# Every test binary reuses one precompiled header, built once by tc_test_pch: the standard
# library, GoogleTest and the core, json and db layers, which nearly every test parses. g++
# takes a precompiled header only where the definitions it mentions and the code generation
# flags are those it was made with, so each test links what the header's target links (the
# same definitions), and -Winvalid-pch under -Werror turns a mismatch into a build error
# instead of a silent full parse. A definition of a test's own (TC_PROGRAM, the HTTP layer's
# BOOST_*) is fine while the header never mentions it. ccache takes the header's object
# with CCACHE_SLOPPINESS pch_defines,time_macros (scripts/build) and -fpch-preprocess.
# g++ 12 loses the system-header mark of what it reads from a precompiled header, so a test
# may meet flow warnings inside libstdc++ that the same code never raises without one; such a
# test takes NO_PCH and keeps every warning an error, as production code does.
# The clang fuzz build makes no test binaries and does without.
if(TC_FUZZ)
  set(TC_TEST_PCH OFF)
else()
  option(TC_TEST_PCH "share one precompiled header among the test binaries" ON)
endif()
# Test sources compile at -Og: the code under test is in the libraries, built as for
# production, and the flow warnings still run. Their pch takes the same level.
set(TC_TEST_OPT $<$<NOT:$<CONFIG:Debug>>:-Og>)
set(TC_TEST_PCH_DEPS platform_core platform_json platform_db GTest::gmock GTest::gtest_main)
set(TC_TEST_PCH_OPTIONS)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(TC_TEST_PCH_OPTIONS -fpch-preprocess)
endif()
if(TC_TEST_PCH)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/tc_test_pch.cpp CONTENT "// The test binaries' precompiled header is built with this target.\n")
  add_library(tc_test_pch OBJECT EXCLUDE_FROM_ALL ${CMAKE_BINARY_DIR}/tc_test_pch.cpp)
  tc_apply_common(tc_test_pch)
  target_compile_options(tc_test_pch PRIVATE ${TC_TEST_OPT} ${TC_TEST_PCH_OPTIONS})
  target_link_libraries(tc_test_pch PRIVATE ${TC_TEST_PCH_DEPS})
  set_target_properties(tc_test_pch PROPERTIES CXX_COMPILER_LAUNCHER "${CMAKE_SOURCE_DIR}/cmake/fresh_pch;${CMAKE_CXX_COMPILER_LAUNCHER}")
  # Named as the sources name them, so the header reads the same in every checkout and
  # ccache shares its object between them.
  set(headers)
  foreach(dir core json db)
    file(GLOB found RELATIVE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/platform/${dir}/*.h)
    list(FILTER found EXCLUDE REGEX "_impl\\.h$")
    list(SORT found)
    foreach(h ${found})
      list(APPEND headers "\"${h}\"")
    endforeach()
  endforeach()
  target_precompile_headers(tc_test_pch PRIVATE
    <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstdio> <cstdlib> <cstring>
    <filesystem> <fstream> <functional> <future> <map> <memory> <mutex> <optional> <random> <set>
    <sstream> <string> <string_view> <thread> <tuple> <unordered_map> <unordered_set> <utility>
    <variant> <vector> <gtest/gtest.h> <gmock/gmock.h> ${headers})
endif()

# g++ reports some faults only from its optimisation passes (-Warray-bounds, -Wstringop-*,
# -Wmaybe-uninitialized, ...): at -Og int a[4]; a[5] builds without a word. tc_test_o2 compiles
# every test source once more as production code compiles, at -O2 with the same warnings and
# no precompiled header, into objects only (nothing links or runs them); scripts/test builds it.
# Made at the end of the test's folder, so that what that folder adds to the test counts too.
add_custom_target(tc_test_o2)
function(tc_test_o2_objects test)
  get_target_property(sources ${test} SOURCES)
  get_target_property(libs ${test} LINK_LIBRARIES)
  get_target_property(options ${test} COMPILE_OPTIONS)
  get_target_property(definitions ${test} COMPILE_DEFINITIONS)
  get_target_property(includes ${test} INCLUDE_DIRECTORIES)
  add_library(${test}_o2 OBJECT EXCLUDE_FROM_ALL ${sources})
  target_include_directories(${test}_o2 PRIVATE ${includes})
  target_link_libraries(${test}_o2 PRIVATE ${libs})
  if(definitions)
    target_compile_definitions(${test}_o2 PRIVATE ${definitions})
  endif()
  # Last, so they win over the test's own -Og; no debug information, which no warning needs.
  target_compile_options(${test}_o2 PRIVATE ${options} -O2 -g0)
  add_dependencies(tc_test_o2 ${test}_o2)
endfunction()

function(tc_test_use_pch target)
  if(TC_TEST_PCH)
    target_compile_options(${target} PRIVATE ${TC_TEST_PCH_OPTIONS})
    target_link_libraries(${target} PRIVATE ${TC_TEST_PCH_DEPS})
    target_precompile_headers(${target} REUSE_FROM tc_test_pch)
  endif()
endfunction()

# tc_test(NAME n [LABELS unit pg ...] [SOURCES ...] [DEPS ...] [TIMEOUT s] [SHARDS k] [NO_PCH])
# Without SOURCES, every *_test.cpp of the directory. One binary, one CTest entry, or with
# SHARDS k, k entries (n.shard0 ...) that each run a k-th of its tests, side by side.
function(tc_test)
  cmake_parse_arguments(A "NO_PCH" "NAME;TIMEOUT;SHARDS" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT A_SOURCES)
    file(GLOB A_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  endif()
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  add_executable(${A_NAME} ${A_SOURCES})
  tc_apply_common(${A_NAME})
  target_compile_options(${A_NAME} PRIVATE ${TC_TEST_OPT})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main)
  if(NOT A_NO_PCH)
    tc_test_use_pch(${A_NAME})
  endif()
  if(NOT TC_FUZZ)
    # A deferred call reads its arguments when it runs: the name goes in as text.
    cmake_language(EVAL CODE "cmake_language(DEFER CALL tc_test_o2_objects [[${A_NAME}]])")
  endif()
  set(env "TC_SOURCE_DIR=${CMAKE_SOURCE_DIR};TC_BINARY_DIR=${CMAKE_BINARY_DIR}")
  if(NOT A_SHARDS OR A_SHARDS LESS 2)
    add_test(NAME ${A_NAME} COMMAND ${A_NAME} --gtest_brief=1)
    set_tests_properties(${A_NAME} PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT} ENVIRONMENT "${env}")
    return()
  endif()
  math(EXPR last "${A_SHARDS} - 1")
  foreach(i RANGE ${last})
    add_test(NAME ${A_NAME}.shard${i} COMMAND ${A_NAME} --gtest_brief=1)
    set_tests_properties(${A_NAME}.shard${i} PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT}
      ENVIRONMENT "${env};GTEST_TOTAL_SHARDS=${A_SHARDS};GTEST_SHARD_INDEX=${i}")
  endforeach()
endfunction()

# tc_bench(NAME n SOURCES ... DEPS ...): Google Benchmark binary, not run by CTest.
function(tc_bench)
  cmake_parse_arguments(A "" "NAME" "SOURCES;DEPS" ${ARGN})
  if(NOT TC_BENCH)
    return()
  endif()
  add_executable(${A_NAME} ${A_SOURCES})
  tc_apply_common(${A_NAME})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} benchmark::benchmark)
endfunction()

# tc_fuzz(NAME n SOURCES ... DEPS ...): libFuzzer target, built only with TC_FUZZ=ON (clang).
function(tc_fuzz)
  cmake_parse_arguments(A "" "NAME" "SOURCES;DEPS" ${ARGN})
  if(NOT TC_FUZZ)
    return()
  endif()
  add_executable(${A_NAME} ${A_SOURCES})
  tc_apply_common(${A_NAME})
  target_link_options(${A_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS})
  set_property(GLOBAL APPEND PROPERTY TC_FUZZ_TARGETS ${A_NAME})
endfunction()

# tc_embed(TARGET t NAMESPACE ns DIR d [GLOB pattern]): a library holding the files
# of a folder as a sorted table of names and bytes (core::AssetDir).
function(tc_embed)
  # GZIP: the files are stored gzip-compressed; PREFIX: a text put before each file's name.
  cmake_parse_arguments(A "GZIP" "TARGET;NAMESPACE;DIR;GLOB;PREFIX" "" ${ARGN})
  if(NOT A_GLOB)
    set(A_GLOB "*")
  endif()
  set(opts)
  if(A_GZIP)
    list(APPEND opts --gzip)
  endif()
  if(A_PREFIX)
    list(APPEND opts --prefix=${A_PREFIX})
  endif()
  file(GLOB files CONFIGURE_DEPENDS ${A_DIR}/${A_GLOB})
  list(SORT files)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${A_TARGET}_embed.cpp)
  add_custom_command(OUTPUT ${out}
    COMMAND python3 ${CMAKE_SOURCE_DIR}/cmake/embed.py ${opts} ${out} ${A_NAMESPACE} ${files}
    DEPENDS ${files} ${CMAKE_SOURCE_DIR}/cmake/embed.py
    COMMENT "embedding ${A_DIR}")
  add_library(${A_TARGET} STATIC ${out})
  target_include_directories(${A_TARGET} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${A_TARGET} PUBLIC platform_core)
endfunction()
