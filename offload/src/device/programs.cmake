# libzok_offload_device: the engine, and the daemon service when it is built,
# as one shared library. Built with hidden visibility and a version script:
# it exports only the entry points the map lists.
if(TARGET zok_device_engine)
  set(ZOK_DEVICE_OBJECT_LIBS zok_device_engine)
  if(TARGET zok_device_daemon)
    list(APPEND ZOK_DEVICE_OBJECT_LIBS zok_device_daemon)
  endif()
  set_target_properties(${ZOK_DEVICE_OBJECT_LIBS} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)

  # Linking an object library compiles its objects in.
  add_library(zok_offload_device SHARED)
  set_target_properties(zok_offload_device PROPERTIES OUTPUT_NAME zok_offload_device)
  target_link_libraries(zok_offload_device PRIVATE ${ZOK_DEVICE_OBJECT_LIBS})
  target_link_options(zok_offload_device PRIVATE
    -Wl,--version-script=${CMAKE_CURRENT_LIST_DIR}/libzok_offload_device.map)
  set_property(TARGET zok_offload_device APPEND PROPERTY LINK_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/libzok_offload_device.map)
endif()

# zok_executor: the engine compiled in, the device link and common library linked.
if(TARGET zok_device_engine)
  target_link_libraries(zok_device_engine PUBLIC zok_offload_buffer)
  add_executable(zok_executor ${CMAKE_CURRENT_LIST_DIR}/executor/zok_executor_main.cpp)
  target_link_libraries(zok_executor PRIVATE zok_device_engine OpenSSL::SSL)
endif()
