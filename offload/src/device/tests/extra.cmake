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
