# Host natives (libhostbridge). The parts that need no host runtime are an
# object library of their own, so tests of the device side use the host's
# layout of the offload buffer.
set(HOST_BRIDGE_SRC ${CMAKE_CURRENT_LIST_DIR})
add_library(hostbridge_layout OBJECT ${HOST_BRIDGE_SRC}/offload_buffer_layout.cpp)
target_include_directories(hostbridge_layout PUBLIC ${HOST_BRIDGE_SRC})
target_link_libraries(hostbridge_layout PUBLIC zok_offload_buffer zok_common)
set_target_properties(hostbridge_layout PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)

# The natives drive the host C API.
if(TARGET zok_offload_host)
  add_library(hostbridge SHARED
    ${HOST_BRIDGE_SRC}/hostbridge.cpp
    ${HOST_BRIDGE_SRC}/host_offload.cpp
    ${HOST_BRIDGE_SRC}/jni_run_data.cpp
    ${HOST_BRIDGE_SRC}/config_module.cpp
    ${HOST_BRIDGE_SRC}/resource_manager.cpp)
  target_include_directories(hostbridge PRIVATE ${JNI_INCLUDE_DIRS})
  target_link_libraries(hostbridge PRIVATE hostbridge_layout zok_offload_host zok_link_host zok_common)
  set_target_properties(hostbridge PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
endif()
