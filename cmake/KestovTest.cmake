# kestov_test(<file> LIBS <libs...>): one test file makes one executable and one ctest entry,
# named after the file (core/db/query_test.cpp -> query_test).
if(KESTOV_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

function(kestov_test file)
  if(NOT KESTOV_TESTS)
    return()
  endif()
  cmake_parse_arguments(KT "" "" "LIBS" ${ARGN})
  get_filename_component(name ${file} NAME_WE)
  add_executable(${name} ${file})
  target_link_libraries(${name} PRIVATE ${KT_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
