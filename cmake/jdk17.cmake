# Java: JDK 17 only, also where another JDK is installed or first on PATH.
# FindJava and FindJNI both honour JAVA_HOME.
file(GLOB ZOK_JDK17_HOMES LIST_DIRECTORIES true /usr/lib/jvm/java-17-openjdk-*)
if(ZOK_JDK17_HOMES)
  list(GET ZOK_JDK17_HOMES 0 ZOK_JDK17_HOME)
  set(JAVA_HOME ${ZOK_JDK17_HOME})
  set(ENV{JAVA_HOME} ${ZOK_JDK17_HOME})
endif()
find_package(Java 17 REQUIRED COMPONENTS Development)
if(NOT Java_VERSION_MAJOR EQUAL 17)
  message(FATAL_ERROR "JDK 17 is needed; found ${Java_VERSION} (install openjdk-17-jdk-headless)")
endif()
find_package(JNI REQUIRED COMPONENTS JVM)
include(UseJava)
# Where libjvm.so lives, for the run-time search path of what embeds a JVM.
get_filename_component(ZOK_JVM_LIB_DIR ${JAVA_JVM_LIBRARY} DIRECTORY)
