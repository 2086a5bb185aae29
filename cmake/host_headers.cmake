# Header-only libraries for a cross build, taken from the build machine's Debian packages:
# each header folder is copied into the build tree, so that no other header of the build
# machine can reach the target's compilation.
function(relay_host_header_library target)
  set(root ${CMAKE_BINARY_DIR}/host-headers)
  foreach(dir ${ARGN})
    if(NOT EXISTS /usr/include/${dir})
      message(FATAL_ERROR "/usr/include/${dir} is missing: install the Debian package that has it (scripts/setup)")
    endif()
    file(COPY /usr/include/${dir} DESTINATION ${root})
  endforeach()
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${root}
                                             INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${root})
endfunction()
