# Windows test programs, built with the Windows check and run under Wine by
# scripts/test.sh (ctest in the Windows check's build folder):
#   tests/test_windows.exe          the OS layer and the server's Windows paths, for real,
#                                   with the executable's resources (src/windows/app.rc)
#   tests/ovelo-test-child.exe      the helper child those tests start (also a test server)
#   tests/handoff/...               hand-offs to explorer.exe, rundll32.exe, taskkill.exe,
#                                   each found beside the test program as a recording stand-in
# GoogleTest is built for Windows from Debian's sources. Everything is linked statically,
# so nothing has to be copied into the Wine prefix.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

set(win_tests ${CMAKE_SOURCE_DIR}/tests/windows)
set(win_test_out ${CMAKE_BINARY_DIR}/tests)
set(win_static_link -static -static-libgcc -static-libstdc++)

# Runs a Windows program under Wine; see the script for why output goes through a file.
configure_file(${CMAKE_SOURCE_DIR}/cmake/wine-run.sh.in ${CMAKE_BINARY_DIR}/wine-run.sh @ONLY
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run.sh)

add_executable(ovelo_test_child ${win_tests}/helpers/child.cpp)
set_target_properties(ovelo_test_child PROPERTIES OUTPUT_NAME ovelo-test-child RUNTIME_OUTPUT_DIRECTORY ${win_test_out})
target_link_libraries(ovelo_test_child PRIVATE ws2_32 ${win_static_link})

foreach(program explorer rundll32 taskkill)
  add_executable(standin_${program} ${win_tests}/helpers/recorder.cpp)
  set_target_properties(standin_${program} PROPERTIES OUTPUT_NAME ${program}
    RUNTIME_OUTPUT_DIRECTORY ${win_test_out}/handoff)
  target_link_libraries(standin_${program} PRIVATE ${win_static_link})
endforeach()

# Plain-logic tests of the host build that also hold on Windows. (The permission sets are
# made from the platform core's command tables, which this check does not build.)
set(win_shared_tests
  ${CMAKE_SOURCE_DIR}/tests/os/text_test.cpp
  ${CMAKE_SOURCE_DIR}/tests/server/path_test.cpp)

add_executable(test_windows
  ${win_tests}/process_test.cpp ${win_tests}/server_test.cpp ${win_tests}/text_test.cpp
  ${win_tests}/resources_test.cpp ${win_tests}/folders_test.cpp
  ${win_shared_tests})
set_target_properties(test_windows PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${win_test_out})
target_include_directories(test_windows PRIVATE ${CMAKE_SOURCE_DIR}/tests ${win_tests} ${CMAKE_SOURCE_DIR}/tools)
# The test program carries the executable's resources, so it can read them back.
target_link_libraries(test_windows PRIVATE ovelo_resources_win ovelo_lib_win platform_os_win GTest::gtest_main
  version ${win_static_link})
add_dependencies(test_windows ovelo_test_child)

add_executable(test_windows_handoff ${win_tests}/handoff/handoff_test.cpp)
set_target_properties(test_windows_handoff PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${win_test_out}/handoff)
target_include_directories(test_windows_handoff PRIVATE ${CMAKE_SOURCE_DIR}/tests ${win_tests})
target_link_libraries(test_windows_handoff PRIVATE ovelo_lib_win platform_os_win GTest::gtest_main ${win_static_link})
add_dependencies(test_windows_handoff ovelo_test_child standin_explorer standin_rundll32 standin_taskkill)

# Test code is built for a quick build, not for speed or debugging (about half the
# compile time of the default flags).
foreach(t gtest gtest_main test_windows test_windows_handoff ovelo_test_child
    standin_explorer standin_rundll32 standin_taskkill)
  target_compile_options(${t} PRIVATE -O1 -g0)
endforeach()

include(GoogleTest)
enable_testing()
foreach(t test_windows test_windows_handoff)
  # Listed when ctest runs (under Wine), not when the build runs.
  gtest_discover_tests(${t} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
    PROPERTIES LABELS windows TIMEOUT 120)
endforeach()
