# One static library per module: brenvo_module(<name> [NO_UNITY] [UNITY_BATCH <n>] SOURCES ... DEPS ...)
# One GoogleTest executable per module group: brenvo_unit_test(<name> [NO_UNITY] ... DEPS ...)
# Sources default to every .cpp below (modules) or in (tests) the calling folder.
#
# Both compile their sources as unity batches by default: a batch parses the shared headers (Asio,
# GoogleTest, nlohmann) once instead of once per file, which is most of a file's compile time.
# Names at namespace scope in a .cpp (anonymous namespaces, statics, using-declarations) therefore
# share a batch with the target's other files and must not clash; rename locally when they do.
# A target that truly cannot be batched says so in its own CMakeLists.txt with NO_UNITY.

option(BRENVO_UNITY "Compile targets in unity batches (turn off to find a batch's name clash)" ON)
set(BRENVO_UNITY_BATCH 8 CACHE STRING "Default number of source files in one unity batch")

# The precompiled header is built once and reused by every module and test target.
add_library(brenvo_pch STATIC ${PROJECT_SOURCE_DIR}/cmake/pch.cpp)
target_link_libraries(brenvo_pch PUBLIC nlohmann_json::nlohmann_json fmt::fmt)
target_precompile_headers(brenvo_pch PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch.hpp)

function(brenvo_use_pch target)
  target_precompile_headers(${target} REUSE_FROM brenvo_pch)
endfunction()

# brenvo_unity(<target> <no_unity> <batch>): batches the target's sources unless told not to.
function(brenvo_unity target no_unity batch)
  if(NOT BRENVO_UNITY OR no_unity)
    return()
  endif()
  if(NOT batch)
    set(batch ${BRENVO_UNITY_BATCH})
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE BATCH
                                             UNITY_BUILD_BATCH_SIZE ${batch})
  # g++ takes a .cpp included by the batch file for a header and so warns about every type there
  # that uses the file's anonymous namespace (coroutine frames included); the warning is only
  # meaningful for real headers, which the non-unity build still checks.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

function(brenvo_module name)
  cmake_parse_arguments(M "NO_UNITY" "UNITY_BATCH" "SOURCES;DEPS" ${ARGN})
  if(NOT M_SOURCES)
    file(GLOB_RECURSE M_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  if(NOT M_SOURCES)
    # A module still being written has no sources yet; keep the tree configurable meanwhile.
    add_library(brenvo_${name} INTERFACE)
    target_include_directories(brenvo_${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(brenvo_${name} INTERFACE ${M_DEPS})
    return()
  endif()
  add_library(brenvo_${name} STATIC ${M_SOURCES})
  target_include_directories(brenvo_${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(brenvo_${name} PUBLIC ${M_DEPS})
  brenvo_use_pch(brenvo_${name})
  brenvo_unity(brenvo_${name} "${M_NO_UNITY}" "${M_UNITY_BATCH}")
endfunction()

function(brenvo_unit_test name)
  cmake_parse_arguments(T "NO_UNITY" "UNITY_BATCH" "SOURCES;DEPS" ${ARGN})
  if(NOT T_SOURCES)
    file(GLOB T_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  if(NOT T_SOURCES)
    return()
  endif()
  add_executable(unit_${name} ${T_SOURCES})
  target_link_libraries(unit_${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(unit_${name} PRIVATE ${PROJECT_SOURCE_DIR})
  brenvo_use_pch(unit_${name})
  brenvo_unity(unit_${name} "${T_NO_UNITY}" "${T_UNITY_BATCH}")
  gtest_discover_tests(unit_${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 120)
endfunction()
