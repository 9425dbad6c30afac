# Tests that measure how much of a core an idle thread or process uses. They
# run alone: the load of the tests around them would count against them.
set(ZOK_SOLO_TESTS
  IpcLayout.ExecutorWhoseDaemonIsGoneRetriesAsleep
  IpcLayout.DaemonWaitingForAnExecutorSleepsUntilItConnects
  DaemonServerTest.IdleDaemonSleepsUntilARequestOrItsPeriodicStep
  PlainHandOverTest.IdleDaemonAndExecutorStayAsleep
  HandOverTest.StalledReaderOfBulkReadsLeavesTheExecutorsLinkAsleep
  ExecutorChannelTest.IdleChannelsLeaveTheirThreadsAsleep
  ExecutorChannelTest.IdleReceiveThreadSleepsUntilItsIdleCheckAndStopsAtOnce
  QueueThreadTest.IdleQueueThreadSleepsAndAMessageWakesItAtOnce
  DeviceLibrary.IdleLoopThreadSleepsInsteadOfPolling
  StreamLinkTest.AnIdleProcessUsesNoCpu
  PipelineThread.SleepsWhenIdleAndWakesAtOnceForNewWork)
list(JOIN ZOK_SOLO_TESTS ":" ZOK_SOLO_FILTER)

# zok_add_test(<name> SOURCES <files...> LIBS <targets...>)
# One GoogleTest program per call; each test case becomes its own CTest test.
function(zok_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  set(common DISCOVERY_MODE PRE_TEST WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  set(env ENVIRONMENT "ZOK_TEST_BIN_DIR=${CMAKE_BINARY_DIR}/bin")
  gtest_discover_tests(${name} ${common} TEST_FILTER "-${ZOK_SOLO_FILTER}" PROPERTIES TIMEOUT 300 ${env})
  gtest_discover_tests(${name} ${common} TEST_FILTER "${ZOK_SOLO_FILTER}" PROPERTIES TIMEOUT 300 RUN_SERIAL TRUE ${env})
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
