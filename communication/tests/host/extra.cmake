# The end-to-end tests start the device link's test daemon and make key
# stores with the key tool: build both first.
foreach(helper link_test_daemon qel_tool)
  if(TARGET link_host_link_host_daemon_test AND TARGET ${helper})
    add_dependencies(link_host_link_host_daemon_test ${helper})
  endif()
endforeach()
include(${CMAKE_CURRENT_LIST_DIR}/data.cmake OPTIONAL)
