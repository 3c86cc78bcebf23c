# One static library per module: brenvo_module(<name> SOURCES ... DEPS ...)
# Sources default to every .cpp below the calling folder.

# The precompiled header is built once and reused by every module and test target.
add_library(brenvo_pch STATIC ${PROJECT_SOURCE_DIR}/cmake/pch.cpp)
target_link_libraries(brenvo_pch PUBLIC nlohmann_json::nlohmann_json fmt::fmt)
target_precompile_headers(brenvo_pch PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch.hpp)

function(brenvo_use_pch target)
  target_precompile_headers(${target} REUSE_FROM brenvo_pch)
endfunction()

function(brenvo_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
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
endfunction()

# One GoogleTest executable per module group: brenvo_unit_test(<name> DEPS ...)
# Sources default to every .cpp in the calling folder.
function(brenvo_unit_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS" ${ARGN})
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
  gtest_discover_tests(unit_${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 120)
endfunction()
