# Tests of the Java bindings. JVMs run in child processes: a process can
# create only one JVM, and the JDK 17 java starts the Java-side programs.
set(PLUGIN_TESTS ${CMAKE_CURRENT_LIST_DIR})

# The application class the device calls in tests (and the test programs'
# Java mains), in the binding's package.
file(GLOB PLUGIN_TEST_JAVA_TEMPLATES CONFIGURE_DEPENDS ${PLUGIN_TESTS}/java/*.java.in)
zok_java_sources(PLUGIN_TEST_JAVA test-java ${PLUGIN_TEST_JAVA_TEMPLATES})
add_jar(zok_offload_test_jar SOURCES ${PLUGIN_TEST_JAVA} INCLUDE_JARS zok_bridge_jar
  OUTPUT_NAME zok-offload-test OUTPUT_DIR ${CMAKE_LIBRARY_OUTPUT_DIRECTORY})
get_target_property(ZOK_BRIDGE_JAR zok_bridge_jar JAR_FILE)
get_target_property(ZOK_OFFLOAD_TEST_JAR zok_offload_test_jar JAR_FILE)

add_library(plugin_testkit STATIC ${PLUGIN_TESTS}/jvm_child.cpp ${PLUGIN_TESTS}/probe_process.cpp
  ${PLUGIN_TESTS}/offload_buffer_builder.cpp)
target_include_directories(plugin_testkit PUBLIC ${PLUGIN_TESTS} ${CMAKE_SOURCE_DIR}/communication/tests/target)
target_link_libraries(plugin_testkit PUBLIC hostbridge_layout zok_offload_buffer zok_testkit zok_common
  JNI::JNI JNI::JVM GTest::gtest)
target_compile_definitions(plugin_testkit PUBLIC
  ZOK_TEST_BRIDGE_JAR="${ZOK_BRIDGE_JAR}"
  ZOK_TEST_OFFLOAD_JAR="${ZOK_OFFLOAD_TEST_JAR}"
  ZOK_TEST_JAVA="${Java_JAVA_EXECUTABLE}"
  ZOK_TEST_LIB_DIR="${CMAKE_LIBRARY_OUTPUT_DIRECTORY}"
  ZOK_TEST_DEVICE_LIB="$<TARGET_FILE:hostbridge_device>")
set_target_properties(plugin_testkit PROPERTIES BUILD_RPATH ${ZOK_JVM_LIB_DIR})
if(ZOK_SANITIZE)
  # A java process loading sanitizer-built libraries needs the runtime preloaded.
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
    OUTPUT_VARIABLE ZOK_ASAN_RUNTIME OUTPUT_STRIP_TRAILING_WHITESPACE)
  target_compile_definitions(plugin_testkit PUBLIC ZOK_TEST_ASAN_RUNTIME="${ZOK_ASAN_RUNTIME}")
endif()

zok_add_test(plugin_clean_memory_manager_test SOURCES ${PLUGIN_TESTS}/clean_memory_manager_test.cpp
  LIBS hostbridge_device_obj plugin_testkit)
zok_add_test(plugin_offload_buffer_layout_test SOURCES ${PLUGIN_TESTS}/offload_buffer_layout_test.cpp
  LIBS plugin_testkit)
zok_add_test(plugin_hostbridge_device_test SOURCES ${PLUGIN_TESTS}/hostbridge_device_test.cpp
  LIBS plugin_testkit ${CMAKE_DL_LIBS})
add_dependencies(plugin_hostbridge_device_test hostbridge_device zok_offload_test_jar)
# Its JNI_GetCreatedJavaVMs stands in for the JVM library's in the loaded call-out.
set_target_properties(plugin_hostbridge_device_test PROPERTIES ENABLE_EXPORTS ON)
foreach(t plugin_clean_memory_manager_test plugin_hostbridge_device_test)
  set_target_properties(${t} PROPERTIES BUILD_RPATH ${ZOK_JVM_LIB_DIR})
endforeach()

zok_add_test(plugin_link_region_test SOURCES ${PLUGIN_TESTS}/link_region_test.cpp
  LIBS hostbridge_device_obj zok_link_target plugin_testkit)

# The host's side of a device service in raw link frames. Its own library:
# a test process that has the device link loaded counts as a device process
# (the call-out then registers its results with that link).
add_library(plugin_service_testkit STATIC ${PLUGIN_TESTS}/service_host.cpp)
target_link_libraries(plugin_service_testkit PUBLIC plugin_testkit zok_offload_core zok_link_target
  OpenSSL::SSL OpenSSL::Crypto)

# The in-process device service: started by a C++ probe without a JVM, and
# by ZokServer.start in a Java process.
if(TARGET offload_bridge)
  add_executable(device_library_probe ${PLUGIN_TESTS}/device_library_probe.cpp)
  target_include_directories(device_library_probe PRIVATE ${CMAKE_SOURCE_DIR}/offload/src/device/daemon)
  target_link_libraries(device_library_probe PRIVATE zok_offload_device zok_offload_core)
  set_target_properties(device_library_probe PROPERTIES BUILD_RPATH ${ZOK_JVM_LIB_DIR})

  zok_add_test(plugin_device_library_test SOURCES ${PLUGIN_TESTS}/device_library_test.cpp
    LIBS plugin_service_testkit)
  target_compile_definitions(plugin_device_library_test PRIVATE
    ZOK_TEST_LIBRARY_PROBE="$<TARGET_FILE:device_library_probe>")
  add_dependencies(plugin_device_library_test device_library_probe hostbridge_device)

  # A host on the public C API, for contexts made and released against the service.
  if(TARGET zok_offload_host)
    add_executable(context_cycle_probe ${PLUGIN_TESTS}/context_cycle_probe.cpp)
    target_link_libraries(context_cycle_probe PRIVATE zok_offload_host)
    target_compile_definitions(plugin_device_library_test PRIVATE
      ZOK_TEST_CYCLE_PROBE="$<TARGET_FILE:context_cycle_probe>")
    add_dependencies(plugin_device_library_test context_cycle_probe)
  endif()

  zok_add_test(plugin_zok_server_test SOURCES ${PLUGIN_TESTS}/zok_server_test.cpp LIBS plugin_service_testkit)
  add_dependencies(plugin_zok_server_test offload_bridge hostbridge_device zok_offload_test_jar)
  foreach(t plugin_device_library_test plugin_zok_server_test)
    set_target_properties(${t} PROPERTIES BUILD_RPATH ${ZOK_JVM_LIB_DIR})
  endforeach()
endif()

# HostBridge end to end: a host JVM against a device JVM hosting the service.
if(TARGET hostbridge AND TARGET offload_bridge)
  zok_add_test(plugin_host_bridge_test SOURCES ${PLUGIN_TESTS}/host_bridge_test.cpp LIBS plugin_service_testkit)
  add_dependencies(plugin_host_bridge_test hostbridge offload_bridge hostbridge_device zok_offload_test_jar)
endif()

# HostBridge against zok_daemon and its executor, from the daemon tests' device layout.
if(TARGET hostbridge AND TARGET zok_daemon AND TARGET zok_executor)
  zok_add_test(plugin_host_bridge_daemon_test SOURCES ${PLUGIN_TESTS}/host_bridge_daemon_test.cpp
    LIBS plugin_testkit OpenSSL::Crypto)
  target_include_directories(plugin_host_bridge_daemon_test PRIVATE ${CMAKE_SOURCE_DIR}/offload/src/device/tests)
  add_dependencies(plugin_host_bridge_daemon_test hostbridge hostbridge_device zok_offload_test_jar zok_daemon
    zok_executor qel_tool)
endif()

# The executor program test runs an executor's own main-function call
# through the built device binding, against the test's Offload class.
if(TARGET offload_device_executor_program_test)
  add_dependencies(offload_device_executor_program_test hostbridge_device zok_offload_test_jar)
  target_compile_definitions(offload_device_executor_program_test PRIVATE
    ZOK_TEST_DEVICE_BINDING_SO="$<TARGET_FILE:hostbridge_device>"
    ZOK_TEST_OFFLOAD_JAR_FILE="${ZOK_OFFLOAD_TEST_JAR}")
endif()
