# Data-channel tests: the host link against a scripted device built on the
# device end's socket layer, so these link both link libraries.
zok_add_tests_glob(link_host_data ${CMAKE_CURRENT_LIST_DIR}/data
  LIBS zok_link_host zok_link_target $<TARGET_NAME_IF_EXISTS:zok_testkit> OpenSSL::SSL OpenSSL::Crypto)

# A host process of its own for the end-to-end tests: its TLS library starts
# inside the host link, as in an application. It reads the InitDevice record.
add_executable(link_test_host ${CMAKE_CURRENT_LIST_DIR}/data/link_test_host.cpp)
target_link_libraries(link_test_host PRIVATE zok_link_host zok_common Threads::Threads)
target_include_directories(link_test_host PRIVATE ${CMAKE_SOURCE_DIR}/offload/src/common)

# The end-to-end tests run the device link's test daemon, which starts the test
# executor, with key stores made by the key tool; they read the InitDevice record.
if(TARGET link_host_data_host_link_end_to_end_test)
  target_include_directories(link_host_data_host_link_end_to_end_test PRIVATE ${CMAKE_SOURCE_DIR}/offload/src/common)
  foreach(helper link_test_daemon link_test_executor link_test_host qel_tool)
    if(TARGET ${helper})
      add_dependencies(link_host_data_host_link_end_to_end_test ${helper})
    endif()
  endforeach()
endif()
