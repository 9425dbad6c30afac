# Test programs of the device engine play the host with the device link's
# test client and its frame helpers, and read the protocol core's test log.
file(GLOB ZOK_DEVICE_TEST_FILES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_test.cpp)
foreach(file ${ZOK_DEVICE_TEST_FILES})
  get_filename_component(stem ${file} NAME_WE)
  if(TARGET offload_device_${stem})
    target_include_directories(offload_device_${stem} PRIVATE ${CMAKE_SOURCE_DIR}/communication/tests/target
      ${CMAKE_SOURCE_DIR}/offload/src/common/tests)
    target_link_libraries(offload_device_${stem} PRIVATE OpenSSL::SSL)
  endif()
endforeach()

# --- Image tests: a tiny shared object that loads, one that cannot (an
# unresolved symbol), and a jar whose class shows it is on the class path.
add_library(image_test_entry SHARED ${CMAKE_CURRENT_LIST_DIR}/image_test_entry.c)
add_library(image_test_unresolved SHARED ${CMAKE_CURRENT_LIST_DIR}/image_test_unresolved.c)
add_jar(image_test_probe_jar SOURCES ${CMAKE_CURRENT_LIST_DIR}/image_probe/ImageProbe.java
  OUTPUT_NAME image_test_probe OUTPUT_DIR ${CMAKE_BINARY_DIR}/lib)
foreach(test offload_device_image_test offload_device_image_java_test offload_device_load_image_test)
  if(TARGET ${test})
    add_dependencies(${test} image_test_entry image_test_unresolved image_test_probe_jar)
    target_compile_definitions(${test} PRIVATE
      IMAGE_TEST_ENTRY_SO="$<TARGET_FILE:image_test_entry>"
      IMAGE_TEST_UNRESOLVED_SO="$<TARGET_FILE:image_test_unresolved>"
      IMAGE_TEST_PROBE_JAR="${CMAKE_BINARY_DIR}/lib/image_test_probe.jar")
  endif()
endforeach()
# --- end of image tests

# --- Engine tests: a stand-in device binding library (installed by the tests
# in a temporary device layout) with the Java entry and test functions.
add_library(zok_test_binding SHARED ${CMAKE_CURRENT_LIST_DIR}/binding_test_lib.cpp)
target_link_libraries(zok_test_binding PRIVATE zok_offload_buffer)
set_target_properties(zok_test_binding PROPERTIES CXX_VISIBILITY_PRESET hidden)
foreach(test offload_device_queue_thread_test offload_device_executor_program_test offload_device_executor_manager_test)
  if(TARGET ${test})
    add_dependencies(${test} zok_test_binding image_test_entry)
    target_link_libraries(${test} PRIVATE zok_offload_buffer)
    target_compile_definitions(${test} PRIVATE ZOK_TEST_BINDING_SO="$<TARGET_FILE:zok_test_binding>"
      IMAGE_TEST_ENTRY_SO="$<TARGET_FILE:image_test_entry>")
  endif()
endforeach()
# --- end of engine tests
# The executor program test starts zok_executor and plays its daemon.
if(TARGET offload_device_executor_program_test)
  add_dependencies(offload_device_executor_program_test zok_executor image_test_probe_jar)
  target_compile_definitions(offload_device_executor_program_test PRIVATE
    IMAGE_TEST_PROBE_JAR="${CMAKE_BINARY_DIR}/lib/image_test_probe.jar")
  target_include_directories(offload_device_executor_program_test PRIVATE ${CMAKE_SOURCE_DIR}/offload/src/common)
endif()
# The device library's exports are read from the built library.
if(TARGET offload_device_device_library_test AND TARGET zok_offload_device)
  add_dependencies(offload_device_device_library_test zok_offload_device)
  target_compile_definitions(offload_device_device_library_test PRIVATE
    ZOK_DEVICE_LIBRARY="$<TARGET_FILE:zok_offload_device>")
endif()
