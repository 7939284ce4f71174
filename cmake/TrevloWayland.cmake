# Wayland protocols' client code, for the application and its tests (TREVLO_WAYLAND_PROTOCOLS and
# TREVLO_WAYLAND_SCANNER come from TrevloDependencies.cmake).
#
# trevlo_wayland_protocol(<target> <path below wayland-protocols' folder, or absolute>): generates
# the client header and code of one protocol into the build tree and adds them to the target.
function(trevlo_wayland_protocol target xml)
  if(NOT IS_ABSOLUTE ${xml})
    set(xml ${TREVLO_WAYLAND_PROTOCOLS}/${xml})
  endif()
  get_filename_component(name ${xml} NAME_WE)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/wayland)
  set(header ${dir}/${name}-client-protocol.h)
  set(code ${dir}/${name}-protocol.c)
  add_custom_command(OUTPUT ${header} ${code}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${TREVLO_WAYLAND_SCANNER} client-header ${xml} ${header}
    COMMAND ${TREVLO_WAYLAND_SCANNER} private-code ${xml} ${code}
    DEPENDS ${xml}
    VERBATIM)
  target_sources(${target} PRIVATE ${header} ${code})
  target_include_directories(${target} PRIVATE ${dir})
endfunction()
