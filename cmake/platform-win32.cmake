# The Windows build: 64-bit Windows 10 and later, cross-built with MinGW-w64
# (cmake/mingw-w64-x86_64.cmake) and tested under Wine.

# The wide (UTF-16) forms of every call.
target_sources(vosketlib PRIVATE src/dos/win32.cc)
target_compile_definitions(vosketlib PUBLIC
  UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00)

# The entry is wmain, whose arguments arrive in UTF-16. cmd.exe runs vosket.cmd, which runs
# the program beside it: named vosket.exe, the program would be found first (PATHEXT tries
# .EXE before .CMD). PowerShell's function, vosket.ps1, runs the program beside it.
target_link_options(vosket PRIVATE -municode)
set_target_properties(vosket PROPERTIES OUTPUT_NAME vosket-core)
install(FILES shell/vosket.cmd shell/vosket.ps1 DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES VOSKET.DOC README.md LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})

if(VOSKET_TESTS)
  # The platform layer, runs of the program through CreateProcessW, and a script that runs
  # it on a drive letter of Wine's: it runs on the build host and starts Wine itself.
  target_sources(vosket_tests PRIVATE
    src/dos/win32_test.cc
    tests/e2e_reuse_win32_test.cc
    tests/e2e_win32_test.cc)
  add_test(NAME wine_e2e COMMAND bash ${CMAKE_SOURCE_DIR}/tests/wine_e2e_test.sh
           $<TARGET_FILE:vosket>)
  set_tests_properties(wine_e2e PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600)
endif()
