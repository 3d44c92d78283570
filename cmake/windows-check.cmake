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

include(platform/src/os/sources.cmake)
add_library(platform_os_win STATIC ${PLATFORM_OS_COMMON_SOURCES} ${PLATFORM_OS_WINDOWS_SOURCES})
target_include_directories(platform_os_win PUBLIC platform/include)
target_link_libraries(platform_os_win PUBLIC ws2_32 bcrypt shell32 ole32 uuid user32 gdi32)

include(src/sources.cmake)
add_library(ovelo_lib_win STATIC ${OVELO_LIB_SOURCES})
target_include_directories(ovelo_lib_win PUBLIC src platform/include)
target_link_libraries(ovelo_lib_win PUBLIC platform_os_win)

# The Windows executable's resources (src/windows/app.rc): version information, the
# manifest and icon group 32512, whose images a host tool draws at build time.
enable_language(RC)
find_program(OVELO_HOST_CXX NAMES c++ g++ NO_CMAKE_FIND_ROOT_PATH REQUIRED)
set(win_generated ${CMAKE_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${win_generated})
add_custom_command(OUTPUT ${win_generated}/app_icon_ico
  COMMAND ${OVELO_HOST_CXX} -std=c++20 -O2 ${CMAKE_SOURCE_DIR}/tools/app_icon_ico.cpp -lpng
    -o ${win_generated}/app_icon_ico
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/app_icon_ico.cpp ${CMAKE_SOURCE_DIR}/tools/app_icon_art.h
  COMMENT "Building the icon-file tool for the host"
  VERBATIM)
add_custom_command(OUTPUT ${win_generated}/app_icon.ico
  COMMAND ${win_generated}/app_icon_ico ${win_generated}/app_icon.ico
  DEPENDS ${win_generated}/app_icon_ico
  COMMENT "Drawing the application icon file"
  VERBATIM)
add_library(ovelo_resources_win OBJECT src/windows/app.rc)
set_source_files_properties(src/windows/app.rc PROPERTIES
  OBJECT_DEPENDS "${win_generated}/app_icon.ico;${CMAKE_SOURCE_DIR}/src/windows/app.manifest")
target_include_directories(ovelo_resources_win PRIVATE ${win_generated} ${CMAKE_SOURCE_DIR}/src/windows)

include(cmake/windows-tests.cmake)
