# SPDX-License-Identifier: MIT
# Each library exports only its own headers. Its include root, under the build
# tree, holds links to exactly the headers (or folders) it owns, at their
# paths below src/; so an include of a part the target does not link cannot be
# found, and a wrong include fails to compile.
function(quilbe_headers target)
  set(root ${PROJECT_BINARY_DIR}/include/${target})
  foreach(path IN LISTS ARGN)
    set(link ${root}/${path})
    get_filename_component(dir ${link} DIRECTORY)
    file(MAKE_DIRECTORY ${dir})
    if(NOT IS_SYMLINK ${link})
      file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${path} ${link} SYMBOLIC)
    endif()
  endforeach()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${root})
  else()
    target_include_directories(${target} PUBLIC ${root})
  endif()
endfunction()
