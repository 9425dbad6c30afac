# The Java demo (scripts/demo --java): a host program on the binding and the
# application class the device runs, in one jar. It names zok-bridge.jar
# beside it on its class path, so it runs with "java -jar".
set(ZOK_DEMO_MANIFEST ${CMAKE_CURRENT_BINARY_DIR}/demo-manifest.txt)
file(WRITE ${ZOK_DEMO_MANIFEST} "Class-Path: zok-bridge.jar\n")
zok_java_sources(ZOK_DEMO_JAVA demo-java ${CMAKE_CURRENT_LIST_DIR}/OffloadDemo.java.in ${CMAKE_CURRENT_LIST_DIR}/Offload.java.in)
add_jar(zok_offload_demo_jar SOURCES ${ZOK_DEMO_JAVA} INCLUDE_JARS zok_bridge_jar
  ENTRY_POINT ${ZOK_JAVA_PACKAGE}.OffloadDemo MANIFEST ${ZOK_DEMO_MANIFEST}
  OUTPUT_NAME zok-offload-demo OUTPUT_DIR ${CMAKE_LIBRARY_OUTPUT_DIRECTORY})
