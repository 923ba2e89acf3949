# The install package and how it gets into a program.
#
# Sets, for TarnuDBInstaller.rc and its target: TARNU_PACKAGE_RESOURCE_LINE (the .rc line that
# embeds the package), TARNU_PACKAGE_DEPENDS (the package file) and TARNU_PACKAGE_TARGET (what
# builds it). The package is, in order of preference:
#   TARNU_PACKAGE_FILE  a ready-made package, embedded as it is;
#   TARNU_PAYLOAD_DIR   a folder packed by the package builder;
#   otherwise           the stand-in payload: every program registered with
#                       tarnu_payload_program(), copied to build/payload/<path> and packed.
#
# Functions for other targets (tests):
#   tarnu_build_package(<output> FOLDER <dir> [DEPENDS <files or targets>...] [QUALITY q] [WINDOW w])
#   tarnu_embed_package(<target> <package file> [DEPENDS <targets>...])
include_guard(GLOBAL)
include(ExternalProject)

set(TARNU_PACKAGE_RESOURCE_NAME "Tarnu.TarnuDB.Installer.package.ah" CACHE INTERNAL "")
set(TARNU_PACKAGE_QUALITY 11 CACHE STRING "brotli quality of the built install package (0-11)")
set(TARNU_PACKAGE_WINDOW 22 CACHE STRING "brotli window bits of the built install package (10-24)")
set(TARNU_HOST_CXX "c++" CACHE STRING "Host C++ compiler for the package builder")

# The builder runs on the build machine, so it is built with the host compiler, apart from the
# cross build.
set(TARNU_PACKAGE_BUILDER_DIR ${CMAKE_BINARY_DIR}/tools/package-builder)
set(TARNU_PACKAGE_BUILDER ${TARNU_PACKAGE_BUILDER_DIR}/tarnu-package-builder CACHE INTERNAL "")
ExternalProject_Add(tarnu_package_builder
  SOURCE_DIR ${PROJECT_SOURCE_DIR}/tools/package-builder
  BINARY_DIR ${TARNU_PACKAGE_BUILDER_DIR}
  CMAKE_ARGS -DCMAKE_CXX_COMPILER=${TARNU_HOST_CXX} -DCMAKE_BUILD_TYPE=Release
  INSTALL_COMMAND ""
  BUILD_ALWAYS ON
  BUILD_BYPRODUCTS ${TARNU_PACKAGE_BUILDER})

function(tarnu_build_package output)
  cmake_parse_arguments(P "" "FOLDER;QUALITY;WINDOW" "DEPENDS" ${ARGN})
  if(NOT P_QUALITY)
    set(P_QUALITY ${TARNU_PACKAGE_QUALITY})
  endif()
  if(NOT P_WINDOW)
    set(P_WINDOW ${TARNU_PACKAGE_WINDOW})
  endif()
  add_custom_command(OUTPUT ${output}
    COMMAND ${TARNU_PACKAGE_BUILDER} --quality ${P_QUALITY} --window ${P_WINDOW} ${P_FOLDER} ${output}
    DEPENDS tarnu_package_builder ${TARNU_PACKAGE_BUILDER} ${P_DEPENDS}
    COMMENT "Packing ${P_FOLDER}"
    VERBATIM)
endfunction()

# Embeds the package file into the target as the RCDATA resource the installer looks for.
function(tarnu_embed_package target package)
  cmake_parse_arguments(E "" "" "DEPENDS" ${ARGN})
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}.package.rc)
  file(CONFIGURE OUTPUT ${rc} CONTENT "${TARNU_PACKAGE_RESOURCE_NAME} RCDATA \"${package}\"\n")
  target_sources(${target} PRIVATE ${rc})
  set_source_files_properties(${rc} PROPERTIES OBJECT_DEPENDS ${package})
  if(E_DEPENDS)
    add_dependencies(${target} ${E_DEPENDS})
  endif()
endfunction()

set(TARNU_PACKAGE_TARGET tarnu_package)
if(TARNU_PACKAGE_FILE)
  get_filename_component(_tarnu_package_file "${TARNU_PACKAGE_FILE}" ABSOLUTE)
  if(NOT EXISTS "${_tarnu_package_file}")
    message(FATAL_ERROR "TARNU_PACKAGE_FILE ${_tarnu_package_file} does not exist")
  endif()
  set(TARNU_PACKAGE_OUTPUT ${_tarnu_package_file})
  add_custom_target(tarnu_package DEPENDS ${TARNU_PACKAGE_OUTPUT})
elseif(TARNU_PAYLOAD_DIR)
  get_filename_component(_tarnu_payload "${TARNU_PAYLOAD_DIR}" ABSOLUTE)
  if(NOT IS_DIRECTORY "${_tarnu_payload}")
    message(FATAL_ERROR "TARNU_PAYLOAD_DIR ${_tarnu_payload} is not a folder")
  endif()
  set(TARNU_PACKAGE_OUTPUT ${CMAKE_BINARY_DIR}/package/TarnuDB.package.ah)
  file(GLOB_RECURSE _tarnu_payload_files CONFIGURE_DEPENDS ${_tarnu_payload}/*)
  tarnu_build_package(${TARNU_PACKAGE_OUTPUT} FOLDER ${_tarnu_payload} DEPENDS ${_tarnu_payload_files})
  add_custom_target(tarnu_package DEPENDS ${TARNU_PACKAGE_OUTPUT})
else()
  set(TARNU_PACKAGE_OUTPUT ${CMAKE_BINARY_DIR}/package/TarnuDB.package.ah)
  # Payload programs are registered in directories added after this one: collect them once the
  # whole project has been read.
  function(_tarnu_make_stand_in_package)
    get_property(programs GLOBAL PROPERTY TARNU_PAYLOAD_PROGRAMS)
    set(TARNU_PACKAGE_OUTPUT ${CMAKE_BINARY_DIR}/package/TarnuDB.package.ah)
    set(folder ${CMAKE_BINARY_DIR}/payload)
    # The folder is made afresh each time, so a program no longer registered is not packed.
    set(commands COMMAND ${CMAKE_COMMAND} -E rm -rf ${folder} COMMAND ${CMAKE_COMMAND} -E make_directory ${folder})
    set(targets "")
    foreach(entry IN LISTS programs)
      string(REPLACE "|" ";" parts "${entry}")
      list(GET parts 0 program)
      list(GET parts 1 path)
      get_filename_component(dir "${folder}/${path}" DIRECTORY)
      list(APPEND commands COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
                           COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:${program}> ${folder}/${path})
      list(APPEND targets ${program})
    endforeach()
    add_custom_command(OUTPUT ${TARNU_PACKAGE_OUTPUT}
      ${commands}
      COMMAND ${TARNU_PACKAGE_BUILDER} --quality ${TARNU_PACKAGE_QUALITY} --window ${TARNU_PACKAGE_WINDOW}
              ${folder} ${TARNU_PACKAGE_OUTPUT}
      DEPENDS tarnu_package_builder ${TARNU_PACKAGE_BUILDER} ${targets}
      COMMENT "Packing the stand-in payload"
      VERBATIM)
    add_custom_target(tarnu_package DEPENDS ${TARNU_PACKAGE_OUTPUT})
  endfunction()
  cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL _tarnu_make_stand_in_package)
endif()

# Tests embed the same package.
set_property(GLOBAL PROPERTY TARNU_PACKAGE_OUTPUT ${TARNU_PACKAGE_OUTPUT})
set(TARNU_PACKAGE_RESOURCE_LINE "${TARNU_PACKAGE_RESOURCE_NAME} RCDATA \"${TARNU_PACKAGE_OUTPUT}\"")
set(TARNU_PACKAGE_DEPENDS ${TARNU_PACKAGE_OUTPUT})
