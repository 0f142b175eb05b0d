include_guard(GLOBAL)

# vr_embed_assets(NAME ROOT [DEPENDS targets...]): a library that defines the
# compiled-in asset table of the files under ROOT. tools/embed-assets runs at every
# build (the folder may be produced by another target, with names not known at
# configure time); it rewrites the generated source only when a file changed.
function(vr_embed_assets name root)
  cmake_parse_arguments(E "" "" "DEPENDS" ${ARGN})
  set(_out ${CMAKE_BINARY_DIR}/generated/${name}.cc)
  add_custom_target(${name}_source
    COMMAND $<TARGET_FILE:embed-assets> ${_out} ${root}
    BYPRODUCTS ${_out}
    DEPENDS embed-assets ${E_DEPENDS}
    COMMENT "Embedding the front-end files of ${root}"
    VERBATIM)
  # Built when a target that links it is.
  add_library(${name} STATIC EXCLUDE_FROM_ALL ${_out})
  add_dependencies(${name} ${name}_source)
  target_link_libraries(${name} PUBLIC vr_shell_core)
endfunction()
