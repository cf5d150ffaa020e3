# The page's assets, built into the server: embed_assets.cmake writes them as byte arrays
# into a source of server_core, again whenever one of them changes.
set(page_asset_files
  ${CMAKE_CURRENT_SOURCE_DIR}/http/assets/page.js
  ${CMAKE_CURRENT_SOURCE_DIR}/http/assets/page.css
  ${CMAKE_CURRENT_SOURCE_DIR}/http/assets/favicon.svg)
set(page_assets_data ${CMAKE_CURRENT_BINARY_DIR}/page_assets_data.cc)
add_custom_command(
  OUTPUT ${page_assets_data}
  COMMAND ${CMAKE_COMMAND} -DOUTPUT=${page_assets_data} "-DASSETS=${page_asset_files}"
          -P ${CMAKE_CURRENT_SOURCE_DIR}/http/embed_assets.cmake
  DEPENDS ${page_asset_files} ${CMAKE_CURRENT_SOURCE_DIR}/http/embed_assets.cmake
  COMMENT "Building the page's assets into the server"
  VERBATIM)
target_sources(server_core PRIVATE http/page_assets.cc ${page_assets_data})
