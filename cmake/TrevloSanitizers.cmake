# Applies TREVLO_SANITIZE to every target of the project.
if(TREVLO_SANITIZE)
  string(REPLACE ";" "," _trevlo_san "${TREVLO_SANITIZE}")
  add_compile_options(-fsanitize=${_trevlo_san} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${_trevlo_san})
  message(STATUS "Trevlo: sanitizers ${_trevlo_san}")
endif()
add_compile_options(-Wall -Wextra)
