# One static library per source folder, linked to the folders below it.
#
#   korvane_folder_library(<dir> [EXCLUDE file...] [DEPS dir...])
# builds every .cpp under <dir> (picked up again when files are added) into
# korvane_<dir> (src/ dropped, / and - as _, no doubled korvane_), linked
# PUBLIC to the libraries of DEPS and to korvane_base. A <dir> that is not in
# the tree yet is skipped, and so is a DEPS entry naming one.
#
#   korvane_check_folders_listed()   fails when a source lies outside the listed folders
#   korvane_kernel_object_owner(<include> <dir>)
#                                    only <dir> may include <include> (a folder
#                                    prefix such as "bpf/", or a header name)
#   korvane_layer_check()            adds the step, run before any folder library
#                                    compiles, that fails on an include of a folder
#                                    the including folder does not link, of a
#                                    kernel object another folder owns, or
#                                    climbing with "../"

set_property(GLOBAL PROPERTY KORVANE_FOLDERS "")

function(korvane_folder_target dir out)
  string(REGEX REPLACE "^src/" "" name "${dir}")
  string(REGEX REPLACE "[/-]" "_" name "${name}")
  if(NOT name MATCHES "^korvane_")
    set(name "korvane_${name}")
  endif()
  set(${out} ${name} PARENT_SCOPE)
endfunction()

function(korvane_folder_library dir)
  cmake_parse_arguments(F "" "" "EXCLUDE;DEPS" ${ARGN})
  if(NOT IS_DIRECTORY ${CMAKE_SOURCE_DIR}/${dir})
    return()
  endif()
  korvane_folder_target(${dir} target)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
  foreach(x ${F_EXCLUDE})
    list(REMOVE_ITEM sources ${CMAKE_SOURCE_DIR}/${dir}/${x})
  endforeach()
  if(sources)
    add_library(${target} STATIC ${sources})
    target_compile_options(${target} PRIVATE -Wall -Wextra)
    set(scope PUBLIC)
  else()
    add_library(${target} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_link_libraries(${target} ${scope} korvane_base)

  # Everything this folder may include: its links and all they may include.
  set(allowed "")
  foreach(dep ${F_DEPS})
    if(NOT IS_DIRECTORY ${CMAKE_SOURCE_DIR}/${dep})
      continue()
    endif()
    korvane_folder_target(${dep} dep_target)
    if(NOT TARGET ${dep_target})
      message(FATAL_ERROR "${dir} links ${dep}, which is not defined above it")
    endif()
    target_link_libraries(${target} ${scope} ${dep_target})
    get_property(below GLOBAL PROPERTY KORVANE_ALLOWED_${dep_target})
    list(APPEND allowed ${dep} ${below})
  endforeach()
  list(REMOVE_DUPLICATES allowed)
  set_property(GLOBAL PROPERTY KORVANE_ALLOWED_${target} "${allowed}")
  set_property(GLOBAL APPEND PROPERTY KORVANE_FOLDERS ${dir})
  set_property(GLOBAL APPEND PROPERTY KORVANE_FOLDER_SOURCES ${sources})
  set_property(GLOBAL APPEND PROPERTY KORVANE_FOLDER_EXCLUDED ${F_EXCLUDE})
  set(KORVANE_FOLDER_LIBRARIES ${KORVANE_FOLDER_LIBRARIES} ${target} PARENT_SCOPE)
endfunction()

# A new folder must be given its place (and links) in the list.
function(korvane_check_folders_listed)
  get_property(folders GLOBAL PROPERTY KORVANE_FOLDERS)
  file(GLOB_RECURSE all CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/*.cpp ${CMAKE_SOURCE_DIR}/api-client/*.cpp)
  foreach(f ${all})
    set(owned FALSE)
    foreach(dir ${folders})
      string(FIND "${f}" "${CMAKE_SOURCE_DIR}/${dir}/" at)
      if(at EQUAL 0)
        set(owned TRUE)
      endif()
    endforeach()
    if(NOT owned)
      file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${f})
      message(FATAL_ERROR "${rel} lies in no folder library: list its folder in CMakeLists.txt")
    endif()
  endforeach()
endfunction()

function(korvane_kernel_object_owner include dir)
  set_property(GLOBAL APPEND PROPERTY KORVANE_KERNEL_INCLUDES ${include})
  set_property(GLOBAL PROPERTY KORVANE_KERNEL_OWNER_${include} ${dir})
endfunction()

function(korvane_layer_check)
  get_property(folders GLOBAL PROPERTY KORVANE_FOLDERS)
  set(graph "set(KORVANE_FOLDERS \"${folders}\")\n")
  get_property(kernel_includes GLOBAL PROPERTY KORVANE_KERNEL_INCLUDES)
  string(APPEND graph "set(KORVANE_KERNEL_INCLUDES \"${kernel_includes}\")\n")
  foreach(inc ${kernel_includes})
    get_property(owner GLOBAL PROPERTY KORVANE_KERNEL_OWNER_${inc})
    string(APPEND graph "set(\"KORVANE_KERNEL_OWNER_${inc}\" \"${owner}\")\n")
  endforeach()
  set(files "")
  foreach(dir ${folders})
    korvane_folder_target(${dir} target)
    get_property(allowed GLOBAL PROPERTY KORVANE_ALLOWED_${target})
    string(APPEND graph "set(KORVANE_ALLOWED_${target} \"${allowed}\")\n")
    file(GLOB_RECURSE own CONFIGURE_DEPENDS
      ${CMAKE_SOURCE_DIR}/${dir}/*.cpp ${CMAKE_SOURCE_DIR}/${dir}/*.hpp ${CMAKE_SOURCE_DIR}/${dir}/*.h)
    list(APPEND files ${own})
  endforeach()
  set(graph_file ${CMAKE_BINARY_DIR}/layering/graph.cmake)
  file(CONFIGURE OUTPUT ${graph_file} CONTENT "${graph}" @ONLY)
  set(stamp ${CMAKE_BINARY_DIR}/layering/checked)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DROOT=${CMAKE_SOURCE_DIR} -DGRAPH=${graph_file} -P ${CMAKE_SOURCE_DIR}/cmake/LayerCheck.cmake
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${files} ${graph_file} ${CMAKE_SOURCE_DIR}/cmake/LayerCheck.cmake ${CMAKE_SOURCE_DIR}/cmake/FolderLibrary.cmake
    COMMENT "Checking that no folder includes one it does not link"
    VERBATIM)
  add_custom_target(korvane_layering ALL DEPENDS ${stamp})
  # Every folder library waits for the check, so building any one target runs it.
  foreach(dir ${folders})
    korvane_folder_target(${dir} target)
    add_dependencies(${target} korvane_layering)
  endforeach()
endfunction()
