# The end-to-end tests start the device link's test daemon: build it first.
if(TARGET link_host_link_host_daemon_test AND TARGET link_test_daemon)
  add_dependencies(link_host_link_host_daemon_test link_test_daemon)
endif()
