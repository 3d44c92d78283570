# Embeds the page side of the IPC bridge (bridge.js) into the GTK backend as a string.
set(OVELO_BRIDGE_JS ${CMAKE_CURRENT_SOURCE_DIR}/src/gtk/bridge.js)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${OVELO_BRIDGE_JS})
file(READ ${OVELO_BRIDGE_JS} OVELO_BRIDGE_JS_TEXT)
# @ONLY keeps ${...} in the script as it is; the inserted text is not scanned again.
file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/gtk_embed/gtk/bridge_js.h CONTENT [=[
// Generated from platform/src/gtk/bridge.js.
#pragma once
namespace platform::gtk {
inline constexpr const char* kBridgeScript = R"ovelo_js(@OVELO_BRIDGE_JS_TEXT@)ovelo_js";
}
]=] @ONLY)
target_include_directories(platform_gtk PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/gtk_embed)
