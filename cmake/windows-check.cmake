# Compiles src/ and the platform layer's OS part for Windows as static libraries.
# The header-only libraries come from the host's Debian packages through a folder
# that holds only them, so no other host header can leak into the Windows build.
set(hdr ${CMAKE_BINARY_DIR}/header-only)
file(MAKE_DIRECTORY ${hdr})
foreach(lib nlohmann fmt)
  if(NOT EXISTS ${hdr}/${lib})
    file(CREATE_LINK /usr/include/${lib} ${hdr}/${lib} SYMBOLIC)
  endif()
endforeach()
add_compile_definitions(FMT_HEADER_ONLY UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX
  OVELO_UPDATER_PUBKEY="${OVELO_UPDATER_PUBKEY}")
include_directories(SYSTEM ${hdr})

file(GLOB_RECURSE WIN_OS_SOURCES CONFIGURE_DEPENDS platform/src/os/common/*.cpp platform/src/os/windows/*.cpp)
add_library(platform_os_win STATIC ${WIN_OS_SOURCES})
target_include_directories(platform_os_win PUBLIC platform/include)
target_link_libraries(platform_os_win PUBLIC ws2_32 bcrypt shell32 user32 gdi32)

file(GLOB_RECURSE WIN_SRC_SOURCES CONFIGURE_DEPENDS
  src/lib/*.cpp src/native_prefs/*.cpp src/shell/*.cpp src/manifest/*.cpp)
add_library(ovelo_lib_win STATIC ${WIN_SRC_SOURCES})
target_include_directories(ovelo_lib_win PUBLIC src platform/include)
target_link_libraries(ovelo_lib_win PUBLIC platform_os_win)
include(cmake/windows-tests.cmake)
