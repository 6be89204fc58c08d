# Embedding of the boot page: a build-time generator turns the front-end files into a
# C++ source with Brotli streams, the boot script's CSP hash and the decoded window icon.
pkg_check_modules(GDK_PIXBUF REQUIRED IMPORTED_TARGET gdk-pixbuf-2.0)

add_executable(bm_embed_assets ${CMAKE_CURRENT_LIST_DIR}/embed_assets.cpp)
bm_target(bm_embed_assets)
target_link_libraries(bm_embed_assets PRIVATE PkgConfig::BROTLI PkgConfig::GDK_PIXBUF OpenSSL::Crypto)

#   bm_embed_assets(OUTPUT gen.cpp DIR splash_dir ASSETS index.html splash.js
#                   SCRIPT_HASH splash.js ICON icon.png)
# Each asset is keyed by "/" followed by its file name.
function(bm_embed_assets)
  cmake_parse_arguments(E "" "OUTPUT;DIR;SCRIPT_HASH;ICON" "ASSETS" ${ARGN})
  set(args)
  set(deps)
  foreach(asset IN LISTS E_ASSETS)
    list(APPEND args --asset "/${asset}" "${E_DIR}/${asset}")
    list(APPEND deps "${E_DIR}/${asset}")
  endforeach()
  add_custom_command(
    OUTPUT ${E_OUTPUT}
    COMMAND bm_embed_assets ${E_OUTPUT} ${args} --script-hash "${E_DIR}/${E_SCRIPT_HASH}" --icon "${E_ICON}"
    DEPENDS bm_embed_assets ${deps} ${E_ICON}
    COMMENT "Embedding the boot page"
    VERBATIM)
endfunction()
