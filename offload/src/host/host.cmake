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

# The deliverable: the C API and nothing of its internals. The protocol core
# is built in; its symbols stay inside.
add_library(zok_offload_host SHARED $<TARGET_OBJECTS:zok_host_runtime>)
target_include_directories(zok_offload_host INTERFACE ${ZOK_HOST_INCLUDE_DIR})
target_link_libraries(zok_offload_host PRIVATE zok_offload_core zok_link_host zok_common Threads::Threads
  OpenSSL::Crypto)
target_link_options(zok_offload_host PRIVATE "LINKER:--version-script=${HOST_SRC}/zok_offload_host.map")
set_target_properties(zok_offload_host PROPERTIES LINK_DEPENDS ${HOST_SRC}/zok_offload_host.map)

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

# The null offloaded call against the host link's own round trip: a program
# run by hand, not a test.
if(TARGET zok_testkit)
  add_executable(host_call_bench ${HOST_SRC}/tests/host_call_bench.cpp)
  target_link_libraries(host_call_bench PRIVATE zok_host_runtime zok_testkit OpenSSL::Crypto)
  target_include_directories(host_call_bench PRIVATE ${CMAKE_SOURCE_DIR}/communication/tests/target)
  add_dependencies(host_call_bench offload_test_device)
endif()

# A C program that includes only the public header and links only the
# library: every function's argument errors, and a start that fails.
add_executable(offload_host_c_api_test ${HOST_SRC}/tests/c_api_test.c)
set_target_properties(offload_host_c_api_test PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
target_compile_options(offload_host_c_api_test PRIVATE -pedantic-errors)
target_link_libraries(offload_host_c_api_test PRIVATE zok_offload_host)
add_test(NAME offload_host_c_api_test COMMAND offload_host_c_api_test)
set_tests_properties(offload_host_c_api_test PROPERTIES TIMEOUT 120)

# The library exports exactly the functions its header declares.
add_test(NAME offload_host_exports
  COMMAND ${CMAKE_COMMAND} -DLIBRARY=$<TARGET_FILE:zok_offload_host>
    -DHEADER=${CMAKE_CURRENT_SOURCE_DIR}/include/zok_host_offload_if.h -P ${HOST_SRC}/tests/exports_check.cmake)
