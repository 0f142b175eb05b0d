include_guard(GLOBAL)

# vr_embed_assets(NAME ROOT): a library that defines the compiled-in asset table of
# the files under ROOT (generated at build time by tools/embed-assets).
function(vr_embed_assets name root)
  file(GLOB_RECURSE _files CONFIGURE_DEPENDS ${root}/*)
  set(_out ${CMAKE_BINARY_DIR}/generated/${name}.cc)
  add_custom_command(
    OUTPUT ${_out}
    COMMAND $<TARGET_FILE:embed-assets> ${_out} ${root}
    DEPENDS embed-assets ${_files}
    COMMENT "Embedding the front-end files of ${root}"
    VERBATIM)
  add_library(${name} STATIC ${_out})
  target_link_libraries(${name} PUBLIC vr_shell_core)
endfunction()
