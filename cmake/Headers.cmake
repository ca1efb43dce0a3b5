# Include folders that hold only the headers a target offers. The sources spell every header
# from the source root ("codec/PngImage.h"), so the source root itself would offer every
# header to every target. Instead each target gets a folder in the build tree with links to
# the headers it offers, under the same names.

# Where the public headers go under an install prefix; the INSTALL_INTERFACE of the targets.
set(PNGIMAGE_INSTALL_INCLUDEDIR include/pngimage)

# pngimage_headers(<target> <PUBLIC|PRIVATE|INTERFACE> <name> [AS <folder>] <header>...)
# Links the listed headers of the current folder into the include folder <name> and gives it
# to <target> with the given scope. They are spelt <folder>/<header>, by default with the
# current folder's path from the source root. The PUBLIC headers of a target are the ones
# installed.
function(pngimage_headers target scope name)
  set(root ${PROJECT_BINARY_DIR}/include/${name})
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  if(ARGV3 STREQUAL "AS")
    set(folder ${ARGV4})
    list(REMOVE_AT ARGN 0 1)
  endif()
  # Made afresh, so a header taken off the list is no longer reachable.
  file(REMOVE_RECURSE ${root})
  file(MAKE_DIRECTORY ${root}/${folder})
  foreach(header IN LISTS ARGN)
    if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${header})
      message(FATAL_ERROR "${target}: no header ${folder}/${header}")
    endif()
    get_filename_component(subfolder ${root}/${folder}/${header} DIRECTORY)
    file(MAKE_DIRECTORY ${subfolder})
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/${header} ${root}/${folder}/${header} SYMBOLIC)
  endforeach()
  if(scope STREQUAL "PRIVATE")
    target_include_directories(${target} PRIVATE ${root})
  else()
    target_include_directories(${target} ${scope} $<BUILD_INTERFACE:${root}>
                               $<INSTALL_INTERFACE:${PNGIMAGE_INSTALL_INCLUDEDIR}>)
  endif()
  if(scope STREQUAL "PUBLIC")
    list(TRANSFORM ARGN PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ OUTPUT_VARIABLE paths)
    set_target_properties(${target} PROPERTIES PNGIMAGE_HEADER_FOLDER ${folder}
                                               PNGIMAGE_PUBLIC_HEADERS "${paths}")
  endif()
endfunction()
