# One static library per module: brenvo_module(<name> [NO_UNITY] [UNITY_BATCH <n>] SOURCES ... DEPS ...)
# One GoogleTest executable per module group:
#   brenvo_unit_test(<name> [NO_UNITY] [UNITY_BATCH <n>] [TIMEOUT <s>] [SHARDS <n>] [COST <s>] ... DEPS ...)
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

# BRENVO_TEST_FLAGS: compile flags of the unit tests' and benchmarks' own files, added after the
# build type's (the daemon libraries they link keep the build type's alone). Empty: none. A
# precompiled header is only valid with the flags it was made with (__OPTIMIZE__, the sanitizers'
# checks), so the tests get one of their own.
set(BRENVO_TEST_FLAGS "" CACHE STRING "Compile flags of the unit tests' own files (a list)")
if(BRENVO_TESTS AND BRENVO_TEST_FLAGS)
  add_library(brenvo_pch_test STATIC ${PROJECT_SOURCE_DIR}/cmake/pch.cpp)
  target_link_libraries(brenvo_pch_test PUBLIC nlohmann_json::nlohmann_json fmt::fmt)
  target_compile_options(brenvo_pch_test PRIVATE ${BRENVO_TEST_FLAGS})
  target_precompile_headers(brenvo_pch_test PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch.hpp)
endif()

# brenvo_unity(<target> <no_unity> <batch>): batches the target's sources unless told not to.
# The batch files are our own, not CMake's UNITY_BUILD: they include each source by its path
# below the checkout ("daemon/x/y.cpp", found through the target's include of the checkout), so a
# clone in another folder gives the compiler cache the same text and hits it. CMake's batch files
# name every source by its absolute path, which made each new folder a cold build.
function(brenvo_unity target no_unity batch)
  if(NOT BRENVO_UNITY OR no_unity)
    return()
  endif()
  if(NOT batch)
    set(batch ${BRENVO_UNITY_BATCH})
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  set(kept)
  set(batched)
  foreach(src IN LISTS sources)
    cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${source_dir} NORMALIZE OUTPUT_VARIABLE abs)
    cmake_path(IS_PREFIX PROJECT_SOURCE_DIR ${abs} NORMALIZE inside)
    # A heavy file that never changes (a library's compiled implementation) is marked
    # SKIP_UNITY_BUILD_INCLUSION and stays alone: an edit to its neighbours then never recompiles it.
    get_source_file_property(skip ${abs} SKIP_UNITY_BUILD_INCLUSION)
    if(abs MATCHES "\\.cpp$" AND inside AND NOT skip)
      list(APPEND batched ${abs})
    else()
      list(APPEND kept ${src})
    endif()
  endforeach()
  list(LENGTH batched count)
  if(count LESS 2)
    return()
  endif()
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${target}_unity)
  set(batch_files)
  set(index 0)
  set(text "")
  set(in_batch 0)
  foreach(abs IN LISTS batched)
    cmake_path(RELATIVE_PATH abs BASE_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE rel)
    string(APPEND text "#include \"${rel}\"\n")
    math(EXPR in_batch "${in_batch} + 1")
    if(in_batch EQUAL batch)
      brenvo_write_batch(${dir}/batch_${index}.cpp "${text}")
      list(APPEND batch_files ${dir}/batch_${index}.cpp)
      math(EXPR index "${index} + 1")
      set(text "")
      set(in_batch 0)
    endif()
  endforeach()
  if(in_batch GREATER 0)
    brenvo_write_batch(${dir}/batch_${index}.cpp "${text}")
    list(APPEND batch_files ${dir}/batch_${index}.cpp)
  endif()
  # A batch is rebuilt when one of its sources changes through the compiler's dependency file; a
  # source added or removed reconfigures through the CONFIGURE_DEPENDS globs.
  set_target_properties(${target} PROPERTIES SOURCES "${kept};${batch_files}")
  # g++ takes a .cpp included by the batch file for a header and so warns about every type there
  # that uses the file's anonymous namespace (coroutine frames included); the warning is only
  # meaningful for real headers, which the non-unity build still checks.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# Rewrites a batch file only when its text changes, so a reconfigure rebuilds nothing.
function(brenvo_write_batch path text)
  set(text "// Unity batch generated by cmake/modules.cmake.\n${text}")
  if(EXISTS ${path})
    file(READ ${path} old)
    if(old STREQUAL text)
      return()
    endif()
  endif()
  file(WRITE ${path} "${text}")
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

# One ctest entry per executable: a case is a function call in one ASan process, not a process of
# its own (a thousand sanitizer start-ups and listings cost more than the cases). GoogleTest prints
# "[ RUN      ] Suite.Case" before each case, so a crash or a hang (ended by the executable's
# TIMEOUT, default BRENVO_UNIT_TIMEOUT seconds) shows the case it was in, and a failure is named
# in the summary. SHARDS <n> splits a long executable into n entries (GoogleTest's sharding) that
# ctest runs side by side; COST <s> (its usual seconds) lets ctest start it first in a fresh build
# tree, which has no timings of earlier runs yet, so a long executable does not finish last alone.
set(BRENVO_UNIT_TIMEOUT 300 CACHE STRING "Default time limit of one unit test executable, in seconds")

function(brenvo_unit_test name)
  cmake_parse_arguments(T "NO_UNITY" "UNITY_BATCH;TIMEOUT;SHARDS;COST" "SOURCES;DEPS" ${ARGN})
  if(NOT T_SOURCES)
    file(GLOB T_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  if(NOT T_SOURCES)
    return()
  endif()
  add_executable(unit_${name} ${T_SOURCES})
  target_link_libraries(unit_${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(unit_${name} PRIVATE ${PROJECT_SOURCE_DIR})
  if(BRENVO_TEST_FLAGS)
    target_compile_options(unit_${name} PRIVATE ${BRENVO_TEST_FLAGS})
    target_precompile_headers(unit_${name} REUSE_FROM brenvo_pch_test)
  else()
    brenvo_use_pch(unit_${name})
  endif()
  brenvo_unity(unit_${name} "${T_NO_UNITY}" "${T_UNITY_BATCH}")
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT ${BRENVO_UNIT_TIMEOUT})
  endif()
  if(NOT T_COST)
    set(T_COST 0)
  endif()
  if(NOT T_SHARDS OR T_SHARDS LESS 2)
    add_test(NAME unit_${name} COMMAND unit_${name})
    set_tests_properties(unit_${name} PROPERTIES TIMEOUT ${T_TIMEOUT} COST ${T_COST})
    return()
  endif()
  math(EXPR last "${T_SHARDS} - 1")
  foreach(i RANGE ${last})
    add_test(NAME unit_${name}/${i} COMMAND unit_${name})
    set_tests_properties(unit_${name}/${i} PROPERTIES TIMEOUT ${T_TIMEOUT} COST ${T_COST}
      ENVIRONMENT "GTEST_TOTAL_SHARDS=${T_SHARDS};GTEST_SHARD_INDEX=${i}")
  endforeach()
endfunction()
