# Helper programs: child fixtures the tests start, and the stand-in payload programs that the
# default install package carries.

# tarnu_add_fixture(<name> SOURCES <files...> [GUI] [LIBS <libs...>])
function(tarnu_add_fixture name)
  cmake_parse_arguments(F "GUI" "" "SOURCES;LIBS" ${ARGN})
  if(F_GUI)
    add_executable(${name} WIN32 ${F_SOURCES})
  else()
    add_executable(${name} ${F_SOURCES})
  endif()
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
endfunction()

# tarnu_payload_program(<target> <path inside the package, with forward slashes>)
# Records a built program as an entry of the stand-in payload.
function(tarnu_payload_program target package_path)
  set_property(GLOBAL APPEND PROPERTY TARNU_PAYLOAD_PROGRAMS "${target}|${package_path}")
endfunction()
