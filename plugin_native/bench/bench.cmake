# The Java call's round trip for the benchmark: a host program on the binding
# and the application class it calls, in one jar that names zok-bridge.jar
# beside it on its class path ("java -jar").
set(ZOK_BENCH_MANIFEST ${CMAKE_CURRENT_BINARY_DIR}/bench-manifest.txt)
file(WRITE ${ZOK_BENCH_MANIFEST} "Class-Path: zok-bridge.jar\n")
zok_java_sources(ZOK_BENCH_JAVA bench-java ${CMAKE_CURRENT_LIST_DIR}/OffloadBench.java.in
  ${CMAKE_CURRENT_LIST_DIR}/Offload.java.in)
add_jar(zok_offload_bench_jar SOURCES ${ZOK_BENCH_JAVA} INCLUDE_JARS zok_bridge_jar
  ENTRY_POINT ${ZOK_JAVA_PACKAGE}.OffloadBench MANIFEST ${ZOK_BENCH_MANIFEST}
  OUTPUT_NAME zok-offload-bench OUTPUT_DIR ${CMAKE_LIBRARY_OUTPUT_DIRECTORY})
