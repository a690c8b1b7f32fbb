# velmora_folder_test(<name> LIBS <libs...>)
# Builds the one test executable of the calling folder from every *_test.cpp in it and registers
# its tests with ctest, one ctest entry per GoogleTest case.
include(GoogleTest OPTIONAL)

function(velmora_folder_test name)
  if(NOT VELMORA_TESTS OR VELMORA_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(NOT test_sources)
    return()
  endif()
  add_executable(${name} ${test_sources})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  # No test may reach a real serial device: the cabinet link opens VELMORA_COM1 whenever an
  # engine context starts, so every test gets a path that does not exist unless it sets its own.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 120 ENVIRONMENT "VELMORA_COM1=/nonexistent/com1")
endfunction()

# velmora_sources(<out-var>): the non-test sources of the calling folder.
function(velmora_sources out)
  file(GLOB all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER all EXCLUDE REGEX "_test\\.cpp$")
  set(${out} ${all} PARENT_SCOPE)
endfunction()
