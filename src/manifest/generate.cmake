# Build-time data of the compiled-in manifest: the embedded page, compressed with
# Brotli, and the application icon's pixels, each written as a C++ source.
set(OVELO_MANIFEST_GEN_DIR ${CMAKE_CURRENT_BINARY_DIR}/manifest)
file(MAKE_DIRECTORY ${OVELO_MANIFEST_GEN_DIR})

add_executable(ovelo_embed_assets ${PROJECT_SOURCE_DIR}/tools/embed_assets.cpp)
target_link_libraries(ovelo_embed_assets PRIVATE PkgConfig::BROTLI)
add_executable(ovelo_draw_app_icon ${PROJECT_SOURCE_DIR}/tools/draw_app_icon.cpp)
target_link_libraries(ovelo_draw_app_icon PRIVATE PkgConfig::PNG)

set(OVELO_EMBEDDED_PAGES
  /index.html=${PROJECT_SOURCE_DIR}/assets/index.html
  /service-stopped.html=${PROJECT_SOURCE_DIR}/assets/service-stopped.html)
add_custom_command(
  OUTPUT ${OVELO_MANIFEST_GEN_DIR}/embedded_assets.cpp
  COMMAND ovelo_embed_assets ${OVELO_MANIFEST_GEN_DIR}/embedded_assets.cpp ${OVELO_EMBEDDED_PAGES}
  DEPENDS ovelo_embed_assets ${PROJECT_SOURCE_DIR}/assets/index.html ${PROJECT_SOURCE_DIR}/assets/service-stopped.html
  COMMENT "Compressing the embedded pages"
  VERBATIM)
add_custom_command(
  OUTPUT ${OVELO_MANIFEST_GEN_DIR}/app_icon.cpp
  COMMAND ovelo_draw_app_icon 128 ${OVELO_MANIFEST_GEN_DIR}/app_icon.cpp
  DEPENDS ovelo_draw_app_icon
  COMMENT "Drawing the application icon"
  VERBATIM)

set(OVELO_GENERATED_SOURCES
  ${OVELO_MANIFEST_GEN_DIR}/embedded_assets.cpp
  ${OVELO_MANIFEST_GEN_DIR}/app_icon.cpp)
