# The test executor that the test daemon starts when it hands a work queue
# over, and the tests that run the daemon, the executor and a host together.
add_executable(link_test_executor ${CMAKE_CURRENT_LIST_DIR}/link_test_executor.cpp)
target_link_libraries(link_test_executor PRIVATE zok_link_target zok_common Threads::Threads)
# The hand-over reads the InitDevice record of the offload protocol.
target_include_directories(link_test_daemon PRIVATE ${CMAKE_SOURCE_DIR}/offload/src/common)

foreach(test link_target_executor_hand_over_test)
  if(TARGET ${test})
    add_dependencies(${test} link_test_daemon link_test_executor)
    if(TARGET qel_tool)
      add_dependencies(${test} qel_tool)
    endif()
  endif()
endforeach()
if(TARGET link_target_executor_hand_over_test)
  target_include_directories(link_target_executor_hand_over_test PRIVATE ${CMAKE_SOURCE_DIR}/offload/src/common)
endif()
