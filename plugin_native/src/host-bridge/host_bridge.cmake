# Host natives (libhostbridge). The parts that need no host runtime are an
# object library of their own, so tests of the device side use the host's
# layout of the offload buffer.
set(HOST_BRIDGE_SRC ${CMAKE_CURRENT_LIST_DIR})
add_library(hostbridge_layout OBJECT ${HOST_BRIDGE_SRC}/offload_buffer_layout.cpp)
target_include_directories(hostbridge_layout PUBLIC ${HOST_BRIDGE_SRC})
target_link_libraries(hostbridge_layout PUBLIC zok_offload_buffer zok_common)
set_target_properties(hostbridge_layout PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
