# The daemon program and the launch script it starts executors with.
#   zok_daemon                           the engine and daemon objects compiled in
#   <build>/tools/scripts/launch_executor.sh
#                                        our stand-in for the device's launch
#                                        script; it starts <build>/bin/zok_executor
if(TARGET zok_device_daemon AND TARGET zok_device_engine)
  add_executable(zok_daemon ${CMAKE_CURRENT_LIST_DIR}/program/zok_daemon_main.cpp)
  # Linking object libraries directly compiles their objects in.
  target_link_libraries(zok_daemon PRIVATE zok_device_daemon zok_device_engine
    zok_offload_core zok_link_target zok_common OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
endif()

# The in-process device library (offload_device_library.cpp) starts
# OpenSSL's TLS part itself.
if(TARGET zok_device_daemon)
  target_link_libraries(zok_device_daemon PUBLIC OpenSSL::SSL)
endif()

configure_file(${CMAKE_CURRENT_LIST_DIR}/launch_executor.sh ${CMAKE_BINARY_DIR}/tools/scripts/launch_executor.sh
  COPYONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# The daemon's test programs (tests/daemon_*_test.cpp) run zok_daemon, the
# key tool and zok_executor from a device layout, and speak to the daemon
# with the link's test client or the host link. Set up once every test
# program of this directory exists.
set(ZOK_DAEMON_TEST_DIR ${CMAKE_CURRENT_LIST_DIR}/../tests)
function(zok_daemon_tests_setup)
  file(GLOB tests CONFIGURE_DEPENDS ${ZOK_DAEMON_TEST_DIR}/daemon_*_test.cpp)
  foreach(test ${tests})
    get_filename_component(stem ${test} NAME_WE)
    set(target offload_device_${stem})
    if(NOT TARGET ${target})
      continue()
    endif()
    target_link_libraries(${target} PRIVATE OpenSSL::SSL $<TARGET_NAME_IF_EXISTS:zok_link_host>
      $<TARGET_NAME_IF_EXISTS:zok_offload_host>)
    target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/communication/src/socket/host)
    foreach(helper zok_daemon zok_executor qel_tool link_test_daemon daemon_test_executor hostbridge_device
        offload_demo zok_test_stop_point)
      if(TARGET ${helper})
        add_dependencies(${target} ${helper})
      endif()
    endforeach()
  endforeach()
endfunction()
cmake_language(DEFER CALL zok_daemon_tests_setup)

# Preloaded into zok_daemon by tests that stop it at one exact call
# (<build>/lib/libzok_test_stop_point.so).
add_library(zok_test_stop_point SHARED ${ZOK_DAEMON_TEST_DIR}/stop_point_preload.cpp)
target_link_libraries(zok_test_stop_point PRIVATE ${CMAKE_DL_LIBS})

# A scripted executor that daemon tests start through their launch script.
add_executable(daemon_test_executor ${ZOK_DAEMON_TEST_DIR}/daemon_test_executor.cpp)
target_link_libraries(daemon_test_executor PRIVATE zok_common)

# The C host example (examples/offload_demo.c): the public header and the
# host library only, as an application builds it.
if(TARGET zok_offload_host)
  add_executable(offload_demo ${CMAKE_SOURCE_DIR}/examples/offload_demo.c)
  target_link_libraries(offload_demo PRIVATE zok_offload_host)
  set_target_properties(offload_demo PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
endif()
