# The test daemon: the daemon side of the device link started from a
# configuration directory, answering channel-0 messages; tests start it and
# outside clients can be pointed at it.
add_executable(link_test_daemon ${CMAKE_CURRENT_LIST_DIR}/link_test_daemon.cpp)
target_link_libraries(link_test_daemon PRIVATE zok_link_target zok_common Threads::Threads)

# The tests that start it need it built first.
if(TARGET link_target_daemon_channel_test)
  add_dependencies(link_target_daemon_channel_test link_test_daemon)
endif()
