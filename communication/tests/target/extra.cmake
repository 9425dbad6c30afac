# The test daemon: the daemon side of the device link started from a
# configuration directory, answering channel-0 messages; tests start it and
# outside clients can be pointed at it.
add_executable(link_test_daemon ${CMAKE_CURRENT_LIST_DIR}/link_test_daemon.cpp)
target_link_libraries(link_test_daemon PRIVATE zok_link_target zok_common Threads::Threads)

# The tests that start it need it, and the key tool, built first.
foreach(test link_target_daemon_channel_test link_target_daemon_channel_tls_test)
  if(TARGET ${test})
    add_dependencies(${test} link_test_daemon)
    if(TARGET qel_tool)
      add_dependencies(${test} qel_tool)
    endif()
  endif()
endforeach()
include(${CMAKE_CURRENT_LIST_DIR}/exec.cmake OPTIONAL)
