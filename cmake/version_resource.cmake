# The Windows version resource of the executables: what Explorer's properties
# page and installers read. The numbers come from project(VERSION ...) only.

if(WIN32)
  # At file scope: the top-level directory includes this file, and CMake wants
  # a language enabled there for every target below it to use it.
  enable_language(RC)
endif()

# zcb_version_resource(<target> <description>): on Windows, gives <target> a
# VERSIONINFO resource naming it with <description>; elsewhere does nothing.
function(zcb_version_resource target description)
  if(NOT WIN32)
    return()
  endif()
  if(PROJECT_VERSION_MAJOR STREQUAL "" OR PROJECT_VERSION_MINOR STREQUAL "" OR PROJECT_VERSION_PATCH STREQUAL "")
    message(FATAL_ERROR "zcb_version_resource: project() names no MAJOR.MINOR.PATCH version")
  endif()
  get_target_property(output_name ${target} OUTPUT_NAME)
  if(NOT output_name)
    set(output_name ${target})
  endif()
  set(ZCB_RC_FILE_NAME "${output_name}${CMAKE_EXECUTABLE_SUFFIX}")
  # A double quote inside a resource string is written twice.
  string(REPLACE "\"" "\"\"" ZCB_RC_DESCRIPTION "${description}")
  set(rc_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc")
  configure_file("${CMAKE_CURRENT_FUNCTION_LIST_DIR}/version.rc.in" "${rc_file}" @ONLY)
  target_sources(${target} PRIVATE "${rc_file}")
endfunction()
