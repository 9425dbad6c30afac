# Device side of the offload runtime.
#   src/device/*.cpp          the execution engine (executor manager, queue
#                             threads, message pool, operation executors, images)
#   src/device/daemon/*.cpp   the daemon service and the in-process device library
#   src/device/tests/         tests, one program per *_test.cpp
# The engine and the daemon service are object libraries, so the shared
# library and both programs compile the same sources in.
set(DEVICE_SRC ${CMAKE_CURRENT_SOURCE_DIR}/src/device)
file(GLOB ZOK_DEVICE_ENGINE_SOURCES CONFIGURE_DEPENDS ${DEVICE_SRC}/*.cpp)
file(GLOB ZOK_DEVICE_DAEMON_SOURCES CONFIGURE_DEPENDS ${DEVICE_SRC}/daemon/*.cpp)

if(ZOK_DEVICE_ENGINE_SOURCES)
  add_library(zok_device_engine OBJECT ${ZOK_DEVICE_ENGINE_SOURCES})
  target_include_directories(zok_device_engine PUBLIC ${DEVICE_SRC})
  target_link_libraries(zok_device_engine PUBLIC zok_offload_core zok_link_target zok_common
    PkgConfig::FFI JNI::JNI JNI::JVM ${CMAKE_DL_LIBS} OpenSSL::Crypto Threads::Threads)
endif()

if(ZOK_DEVICE_DAEMON_SOURCES)
  add_library(zok_device_daemon OBJECT ${ZOK_DEVICE_DAEMON_SOURCES})
  target_include_directories(zok_device_daemon PUBLIC ${DEVICE_SRC}/daemon)
  target_link_libraries(zok_device_daemon PUBLIC zok_device_engine)
endif()

# Further targets without editing this file: the shared library and the
# executor program (programs.cmake), the daemon program (daemon/daemon.cmake).
include(${DEVICE_SRC}/programs.cmake OPTIONAL)
include(${DEVICE_SRC}/daemon/daemon.cmake OPTIONAL)

set(DEVICE_TEST_LIBS $<TARGET_NAME_IF_EXISTS:zok_device_daemon> $<TARGET_NAME_IF_EXISTS:zok_device_engine>
  $<TARGET_NAME_IF_EXISTS:zok_testkit> zok_offload_core zok_link_target zok_common OpenSSL::Crypto)
zok_add_tests_glob(offload_device ${DEVICE_SRC}/tests LIBS ${DEVICE_TEST_LIBS})
include(${DEVICE_SRC}/tests/extra.cmake OPTIONAL)
