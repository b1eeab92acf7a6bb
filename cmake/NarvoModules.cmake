# Every module folder is one library target named after the folder. Sources are
# picked up from the folder tree, so adding a file needs no edit here.

find_package(PkgConfig REQUIRED)
find_package(GTest REQUIRED)
find_package(nlohmann_json REQUIRED)
include(GoogleTest)

# Precompiled headers: the standard and third-party headers that most files
# include are parsed once per build instead of once per file. There are two,
# one for libraries that code JSON and one for tests (adding GoogleTest), each
# built once and reused by every narvo_library/narvo_test target of its kind.
# Loading one costs more than a file that includes neither JSON nor GoogleTest
# saves, so libraries that do not link JSONCoding go without.
# A precompiled header is only used for files compiled with the same flags, so
# the targets that use one all get -pthread (which some dependencies add and
# others do not), and headers that depend on per-target definitions (spdlog,
# fmt, toml++) stay out.
# -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON builds without them, which shows a file
# that compiles only because a precompiled header included something for it.
set(NARVO_PRECOMPILED_LIBRARY_HEADERS
    <algorithm> <array> <chrono> <cstddef> <cstdint> <cstring> <exception> <filesystem>
    <functional> <map> <memory> <mutex> <optional> <stdexcept> <string> <string_view>
    <system_error> <utility> <vector> <nlohmann/json.hpp>)
set(NARVO_PRECOMPILED_TEST_HEADERS ${NARVO_PRECOMPILED_LIBRARY_HEADERS} <gmock/gmock.h> <gtest/gtest.h>)

# The flags of every file that makes or uses a shared precompiled header.
function(_narvo_precompiled_header_flags target kind)
  target_compile_options(${target} PRIVATE -pthread)
  # Test code is compiled without optimisation: compiling it is mostly parsing
  # and template instantiation, which optimising only slows down, and what it
  # exercises (the product's libraries) stays optimised.
  if(kind STREQUAL "TEST")
    target_compile_options(${target} PRIVATE -O0)
  endif()
  # ccache caches files that use a precompiled header only when it can see
  # which one they use (see also the launcher in the top CMakeLists.txt).
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANG_AND_ID:CXX,GNU>:-fpch-preprocess>
                                           "$<$<COMPILE_LANG_AND_ID:CXX,Clang>:SHELL:-Xclang -fno-pch-timestamp>")
  # Once libstdc++ comes precompiled, g++ 12 no longer keeps quiet about its
  # false positives on memcpy inside std::string concatenation.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-stringop-overflow -Wno-stringop-overread -Wno-array-bounds)
  endif()
endfunction()

set(_narvo_pch_source "${CMAKE_BINARY_DIR}/NarvoPrecompiledHeaders.cpp")
file(CONFIGURE OUTPUT "${_narvo_pch_source}" CONTENT "// Owns the shared precompiled headers.\n")
add_library(NarvoLibraryPCH OBJECT "${_narvo_pch_source}")
_narvo_precompiled_header_flags(NarvoLibraryPCH LIBRARY)
target_link_libraries(NarvoLibraryPCH PRIVATE nlohmann_json::nlohmann_json)
target_precompile_headers(NarvoLibraryPCH PRIVATE ${NARVO_PRECOMPILED_LIBRARY_HEADERS})
add_library(NarvoTestPCH OBJECT "${_narvo_pch_source}")
_narvo_precompiled_header_flags(NarvoTestPCH TEST)
target_link_libraries(NarvoTestPCH PRIVATE nlohmann_json::nlohmann_json GTest::gmock GTest::gtest)
target_precompile_headers(NarvoTestPCH PRIVATE ${NARVO_PRECOMPILED_TEST_HEADERS})

# narvo_precompiled_headers(<target> LIBRARY|TEST)
# Compiles the C++ files of <target> with the shared precompiled header of its
# kind. narvo_library and narvo_test call it; other test executables may too.
function(narvo_precompiled_headers target kind)
  if(kind STREQUAL "TEST")
    set(owner NarvoTestPCH)
  else()
    set(owner NarvoLibraryPCH)
  endif()
  get_target_property(sources ${target} SOURCES)
  set(c_sources ${sources})
  list(FILTER c_sources INCLUDE REGEX "\\.c$")
  list(FILTER sources INCLUDE REGEX "\\.cpp$")
  if(NOT sources)
    return()
  endif()
  # The shared headers are C++ only; C files of a mixed target go without.
  set_source_files_properties(${c_sources} TARGET_DIRECTORY ${target} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
  _narvo_precompiled_header_flags(${target} ${kind})
  target_precompile_headers(${target} REUSE_FROM ${owner})
endfunction()

# Adds every direct child folder of <area> that has a CMakeLists.txt.
function(narvo_add_module_folders area)
  file(GLOB children LIST_DIRECTORIES true "${CMAKE_CURRENT_SOURCE_DIR}/${area}/*")
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY "${child}" AND EXISTS "${child}/CMakeLists.txt")
      add_subdirectory("${child}")
    endif()
  endforeach()
endfunction()

# The include root of a module is its area folder (runtime/, client/, app/,
# host/), so code includes "VantrelError/VantrelError.h".
function(_narvo_area_root out)
  file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
  string(REGEX REPLACE "/.*" "" area "${rel}")
  set(${out} "${PROJECT_SOURCE_DIR}/${area}" PARENT_SCOPE)
endfunction()

# narvo_library(<name> [LIBS <targets...>])
# A library of every .cpp/.c under the current folder (subfolders with their own
# CMakeLists.txt excluded); header-only when there are none.
function(narvo_library name)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
       "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/*.c")
  file(GLOB_RECURSE nested CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt")
  foreach(sub IN LISTS nested)
    get_filename_component(subdir "${sub}" DIRECTORY)
    list(FILTER sources EXCLUDE REGEX "^${subdir}/")
  endforeach()
  _narvo_area_root(root)
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC "${root}")
    target_link_libraries(${name} PUBLIC ${ARG_LIBS})
    if(name STREQUAL "JSONCoding" OR "JSONCoding" IN_LIST ARG_LIBS)
      narvo_precompiled_headers(${name} LIBRARY)
    endif()
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${root}")
    target_link_libraries(${name} INTERFACE ${ARG_LIBS})
  endif()
endfunction()

# narvo_test(<name> [SERIAL] [TIMEOUT <seconds>] [LIBS <targets...>])
# One GoogleTest executable of every .cpp in the current test folder; each test
# case becomes a CTest test named <target>.<Suite>.<Case>, listed when the tests
# run (not at build time), so `ctest -R <target>` selects one executable.
# SERIAL runs its cases with no other test beside them; TIMEOUT replaces the
# limit of 300 seconds for cases that run a whole program end to end.
function(narvo_test name)
  cmake_parse_arguments(ARG "SERIAL" "TIMEOUT" "LIBS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} NarvoTestSupport GTest::gmock GTest::gtest_main)
  narvo_precompiled_headers(${name} TEST)
  if(NARVO_UNITY_TESTS)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
  endif()
  # The time limit is for a busy machine: some cases start several peer
  # servers, each spending seconds on start-up there.
  gtest_discover_tests(${name}
    TEST_PREFIX "${name}."
    NO_PRETTY_VALUES
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}"
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} RUN_SERIAL ${ARG_SERIAL})
endfunction()

# narvo_fuzzer(<name> <source> LIBS <targets...>)
# A libFuzzer target beside a parser of outside input, built only on request
# with clang:
#   CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DNARVO_FUZZ=ON
#   cmake --build build-fuzz --target <name>
#   build-fuzz/<folder>/<name> -max_total_time=300
function(narvo_fuzzer name source)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  if(NOT (NARVO_FUZZ AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang"))
    return()
  endif()
  add_executable(${name} ${source})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
endfunction()

# The platform as an installation lays it out, assembled in the build tree:
# its programs in platform/bin (the install root is platform/) and each
# service plugin in platform/libexec/container/plugins/<name>, with its
# executable in bin/ and its config.toml. The target `platform` builds it all.
set(NARVO_PLATFORM_DIR "${CMAKE_BINARY_DIR}/platform")
add_custom_target(platform ALL)

function(narvo_platform_program target)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${NARVO_PLATFORM_DIR}/bin")
  add_dependencies(platform ${target})
endfunction()

# narvo_platform_plugin(<target> <config.toml>): the plugin's name is the
# target's name. Its bin/ holds a link to the executable, so a plugin can be
# laid out from another folder than the one that makes its executable.
function(narvo_platform_plugin target config)
  set(plugin "${NARVO_PLATFORM_DIR}/libexec/container/plugins/${target}")
  configure_file("${config}" "${plugin}/config.toml" COPYONLY)
  add_custom_command(
    OUTPUT "${plugin}/bin/${target}"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${plugin}/bin"
    COMMAND "${CMAKE_COMMAND}" -E rm -f "${plugin}/bin/${target}"
    COMMAND "${CMAKE_COMMAND}" -E create_symlink "$<TARGET_FILE:${target}>" "${plugin}/bin/${target}"
    DEPENDS ${target}
    VERBATIM)
  add_custom_target(${target}-plugin DEPENDS "${plugin}/bin/${target}")
  add_dependencies(platform ${target}-plugin)
endfunction()
