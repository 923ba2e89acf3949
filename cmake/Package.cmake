# The install package and how it gets into a program.
#
# Two payloads can be packed, each at most once however many programs embed it:
#   stand-in     every program registered with tarnu_payload_program() (tests/payload/), copied
#                to build/payload/stand-in/<path>;
#   real-server  PostgreSQL 15 for Windows (TARNU_POSTGRES_DIR, which scripts/setup fetches) as
#                postgres\, with the initdb adapter as postgres\bin\initdb.exe and the real initdb
#                beside it under TARNU_REAL_INITDB_NAME, plus the registered stand-ins that live
#                outside postgres\ (vc_redist.x64.exe, tarnudb.exe, the uninstaller).
# Both are packed at TARNU_PACKAGE_QUALITY and TARNU_PACKAGE_WINDOW into
# build/package/<payload>-q<quality>.package.ah, so a change of quality packs anew without
# losing the other package.
#
# TarnuDBInstaller.exe in build/bin carries, in order of preference:
#   TARNU_PACKAGE_FILE  a ready-made package, embedded as it is;
#   TARNU_PAYLOAD_DIR   a folder packed by the package builder;
#   otherwise           the payload that TARNU_PAYLOAD names (real-server by default).
# TARNU_PACKAGE_OUTPUT and TARNU_PACKAGE_TARGET name its package and what builds it.
#
# Functions:
#   tarnu_build_package(<output> FOLDER <dir> [DEPENDS <files or targets>...] [QUALITY q] [WINDOW w])
#   tarnu_embed_package(<target> <package file> [DEPENDS <targets>...])
#   tarnu_payload_package(<payload> <file variable> <target variable>)
#   tarnu_add_installer(<target> PACKAGE <file> PACKAGE_TARGET <target> [OUTPUT_DIRECTORY <dir>])
include_guard(GLOBAL)
include(ExternalProject)
include(${CMAKE_CURRENT_LIST_DIR}/PostgresWindows.cmake)

set(TARNU_PACKAGE_RESOURCE_NAME "Tarnu.TarnuDB.Installer.package.ah" CACHE INTERNAL "")
set(TARNU_PACKAGE_QUALITY 11 CACHE STRING "brotli quality of the built install package (0-11)")
set(TARNU_PACKAGE_WINDOW 22 CACHE STRING "brotli window bits of the built install package (10-24)")
set(TARNU_HOST_CXX "c++" CACHE STRING "Host C++ compiler for the package builder")
set(TARNU_PAYLOAD "real-server" CACHE STRING "Payload of TarnuDBInstaller.exe: real-server or stand-in")
set_property(CACHE TARNU_PAYLOAD PROPERTY STRINGS real-server stand-in)
set(TARNU_POSTGRES_DIR "${CMAKE_BINARY_DIR}/deps/postgres-15.18/native" CACHE PATH
    "PostgreSQL 15.18 for Windows x64: the folder native/ of the npm package that scripts/setup fetches")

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

# The package file of a named payload and the target that packs it. The rules are made once the
# whole project has been read, since payload programs are registered in folders added later.
function(tarnu_payload_package payload file_variable target_variable)
  if(NOT payload MATCHES "^(stand-in|real-server)$")
    message(FATAL_ERROR "unknown payload '${payload}': stand-in or real-server")
  endif()
  string(REPLACE "-" "_" id "${payload}")
  set(${file_variable} ${CMAKE_BINARY_DIR}/package/${payload}-q${TARNU_PACKAGE_QUALITY}.package.ah PARENT_SCOPE)
  set(${target_variable} tarnu_package_${id} PARENT_SCOPE)
  get_property(wanted GLOBAL PROPERTY TARNU_PAYLOADS_WANTED)
  if(payload IN_LIST wanted)
    return()
  endif()
  set_property(GLOBAL APPEND PROPERTY TARNU_PAYLOADS_WANTED ${payload})
  if(payload STREQUAL "real-server")
    tarnu_check_postgres_dir("${TARNU_POSTGRES_DIR}")
  endif()
endfunction()

function(_tarnu_make_payload_packages)
  get_property(wanted GLOBAL PROPERTY TARNU_PAYLOADS_WANTED)
  get_property(programs GLOBAL PROPERTY TARNU_PAYLOAD_PROGRAMS)
  foreach(payload IN LISTS wanted)
    tarnu_payload_package(${payload} output target)
    set(folder ${CMAKE_BINARY_DIR}/payload/${payload})
    # The folder is made afresh each time, so nothing stale is packed.
    set(commands COMMAND ${CMAKE_COMMAND} -E rm -rf ${folder} COMMAND ${CMAKE_COMMAND} -E make_directory ${folder})
    set(depends "")
    if(payload STREQUAL "real-server")
      file(GLOB_RECURSE postgres_files ${TARNU_POSTGRES_DIR}/*)
      list(APPEND commands
        COMMAND ${CMAKE_COMMAND} -E copy_directory ${TARNU_POSTGRES_DIR} ${folder}/postgres
        COMMAND ${CMAKE_COMMAND} -E rename ${folder}/postgres/bin/initdb.exe ${folder}/postgres/bin/${TARNU_REAL_INITDB_NAME}
        COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:initdb_adapter> ${folder}/postgres/bin/initdb.exe)
      list(APPEND depends initdb_adapter ${postgres_files})
    endif()
    foreach(entry IN LISTS programs)
      string(REPLACE "|" ";" parts "${entry}")
      list(GET parts 0 program)
      list(GET parts 1 path)
      # The real server brings its own postgres\ folder.
      if(payload STREQUAL "real-server" AND path MATCHES "^postgres/")
        continue()
      endif()
      get_filename_component(dir "${folder}/${path}" DIRECTORY)
      list(APPEND commands COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
                           COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:${program}> ${folder}/${path})
      list(APPEND depends ${program})
    endforeach()
    add_custom_command(OUTPUT ${output}
      ${commands}
      COMMAND ${TARNU_PACKAGE_BUILDER} --quality ${TARNU_PACKAGE_QUALITY} --window ${TARNU_PACKAGE_WINDOW}
              ${folder} ${output}
      DEPENDS tarnu_package_builder ${TARNU_PACKAGE_BUILDER} ${depends}
      COMMENT "Packing the ${payload} payload (quality ${TARNU_PACKAGE_QUALITY})"
      VERBATIM)
    add_custom_target(${target} DEPENDS ${output})
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL _tarnu_make_payload_packages)

# TarnuDBInstaller.exe with its manifest, icon, version and the given package, built as
# <target> into the program folder or OUTPUT_DIRECTORY. Tests that start an installer find it
# beside themselves, so each payload's installer has a folder of its own.
function(tarnu_add_installer target)
  cmake_parse_arguments(I "" "PACKAGE;PACKAGE_TARGET;OUTPUT_DIRECTORY" "" ${ARGN})
  set(TARNU_RESOURCES_DIR ${PROJECT_SOURCE_DIR}/resources)
  set(TARNU_PACKAGE_RESOURCE_LINE "${TARNU_PACKAGE_RESOURCE_NAME} RCDATA \"${I_PACKAGE}\"")
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc)
  configure_file(${PROJECT_SOURCE_DIR}/resources/TarnuDBInstaller.rc.in ${rc} @ONLY)
  set_source_files_properties(${rc} PROPERTIES OBJECT_DEPENDS
    "${TARNU_RESOURCES_DIR}/TarnuDBInstaller.manifest;${TARNU_RESOURCES_DIR}/TarnuDBInstaller.ico;${I_PACKAGE}")
  add_executable(${target} WIN32 ${PROJECT_SOURCE_DIR}/src/TarnuDBInstaller/Main.cpp ${rc})
  target_link_libraries(${target} PRIVATE tarnu_frontend)
  set_target_properties(${target} PROPERTIES OUTPUT_NAME TarnuDBInstaller)
  if(I_OUTPUT_DIRECTORY)
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${I_OUTPUT_DIRECTORY})
  endif()
  if(I_PACKAGE_TARGET)
    add_dependencies(${target} ${I_PACKAGE_TARGET})
  endif()
endfunction()

# The package of the build's own installer.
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
  tarnu_payload_package(${TARNU_PAYLOAD} TARNU_PACKAGE_OUTPUT TARNU_PACKAGE_TARGET)
endif()
