# zok_add_test(<name> SOURCES <files...> LIBS <targets...>)
# One GoogleTest program per call; each test case becomes its own CTest test.
function(zok_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES TIMEOUT 300 ENVIRONMENT "ZOK_TEST_BIN_DIR=${CMAKE_BINARY_DIR}/bin")
endfunction()

# zok_add_tests_glob(<prefix> <dir> LIBS <targets...>)
# Every <dir>/*_test.cpp becomes its own test program <prefix>_<stem>.
function(zok_add_tests_glob prefix dir)
  cmake_parse_arguments(ARG "" "" "LIBS;EXTRA" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  foreach(t ${tests})
    get_filename_component(stem ${t} NAME_WE)
    zok_add_test(${prefix}_${stem} SOURCES ${t} ${ARG_EXTRA} LIBS ${ARG_LIBS})
  endforeach()
endfunction()
