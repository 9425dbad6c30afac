# In-JVM start of the device service (native ZokServer.start).
if(TARGET zok_offload_device)
  add_library(offload_bridge SHARED ${CMAKE_CURRENT_LIST_DIR}/offload_bridge.cpp)
  target_include_directories(offload_bridge PRIVATE ${JNI_INCLUDE_DIRS} ${CMAKE_SOURCE_DIR}/offload/src/device/daemon)
  target_include_directories(offload_bridge PRIVATE $<TARGET_PROPERTY:zok_offload_core,INTERFACE_INCLUDE_DIRECTORIES>)
  target_link_libraries(offload_bridge PRIVATE zok_offload_buffer zok_offload_device zok_common)
  set_target_properties(offload_bridge PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
endif()
