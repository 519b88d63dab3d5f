# velto_embed_frontend(<target> <folder> <function-name>): compiles every file
# of <folder> into <target> as a brotli-compressed asset table returned by
# `const velto::platform::AssetTable& <function-name>()`.
include_guard(GLOBAL)
set(VELTO_EMBED_TOOL_SOURCE ${CMAKE_CURRENT_LIST_DIR}/embed/embed_assets.cpp)

if(NOT TARGET velto-embed-assets)
  add_executable(velto-embed-assets ${VELTO_EMBED_TOOL_SOURCE})
  # Built without the sanitizers: it only runs at build time.
  target_compile_options(velto-embed-assets PRIVATE -Wall -Wextra)
  target_link_libraries(velto-embed-assets PRIVATE PkgConfig::BROTLI)
endif()

function(velto_embed_frontend target folder function)
  file(GLOB_RECURSE _files CONFIGURE_DEPENDS "${folder}/*")
  set(_out ${CMAKE_CURRENT_BINARY_DIR}/${target}_assets.cpp)
  add_custom_command(OUTPUT ${_out}
    COMMAND velto-embed-assets ${_out} ${folder} ${function}
    DEPENDS velto-embed-assets ${_files}
    COMMENT "Embedding the front-end of ${target} from ${folder}"
    VERBATIM)
  target_sources(${target} PRIVATE ${_out})
endfunction()
