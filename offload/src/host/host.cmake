# Host offload runtime.
#   include/zok_host_offload_if.h  the public C header (its folder is what a C
#                                  program adds to its include path)
#   src/host/*.cpp                 the runtime: descriptors, streams, pipeline,
#                                  devices, contexts, images and the C API
#   src/host/tests/                tests, one program per *_test.cpp, and the
#                                  scripted device they run
set(HOST_SRC ${CMAKE_CURRENT_SOURCE_DIR}/src/host)
file(GLOB ZOK_HOST_SOURCES CONFIGURE_DEPENDS ${HOST_SRC}/*.cpp)

# The runtime's objects, compiled once for the shared library and the tests.
# Nothing is visible outside the library but the functions marked for export.
add_library(zok_host_runtime OBJECT ${ZOK_HOST_SOURCES})
set_target_properties(zok_host_runtime PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
target_include_directories(zok_host_runtime PUBLIC ${HOST_SRC} ${CMAKE_CURRENT_SOURCE_DIR}/include)
target_link_libraries(zok_host_runtime PUBLIC zok_offload_core zok_link_host zok_common Threads::Threads
  PRIVATE OpenSSL::Crypto)

# The folder a C program adds to its include path: the public header and the
# status codes it returns, side by side.
set(ZOK_HOST_INCLUDE_DIR ${CMAKE_BINARY_DIR}/include)
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/include/zok_host_offload_if.h
  ${ZOK_HOST_INCLUDE_DIR}/zok_host_offload_if.h COPYONLY)
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/src/common/zok_offload_status.h
  ${ZOK_HOST_INCLUDE_DIR}/zok_offload_status.h COPYONLY)

# The deliverable libzok_offload_host is made from these objects once the C
# API exists: its users build against the target as soon as it is there.

# The scripted device the tests run: both device link roles in one process.
add_executable(offload_test_device ${HOST_SRC}/tests/offload_test_device.cpp)
target_link_libraries(offload_test_device PRIVATE zok_offload_core zok_link_target zok_common OpenSSL::Crypto
  Threads::Threads)

file(GLOB HOST_TESTS CONFIGURE_DEPENDS ${HOST_SRC}/tests/*_test.cpp)
zok_add_tests_glob(offload_host ${HOST_SRC}/tests
  LIBS zok_host_runtime $<TARGET_NAME_IF_EXISTS:zok_testkit> OpenSSL::Crypto)
# The tests run the scripted device, and the device link's test daemon and
# test executor, with the device link's test-program runner.
foreach(t ${HOST_TESTS})
  get_filename_component(stem ${t} NAME_WE)
  add_dependencies(offload_host_${stem} offload_test_device)
  foreach(helper link_test_daemon link_test_executor)
    if(TARGET ${helper})
      add_dependencies(offload_host_${stem} ${helper})
    endif()
  endforeach()
  target_include_directories(offload_host_${stem} PRIVATE ${CMAKE_SOURCE_DIR}/communication/tests/target)
endforeach()
