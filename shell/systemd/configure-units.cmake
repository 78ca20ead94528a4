# Run at install time (install(CODE) in CMakeLists.txt): writes a service (vosket-rebuild or
# vosket-watch) with the absolute path of the installed binary.  CMAKE_INSTALL_PREFIX here
# is the prefix given to cmake --install --prefix, if any, and never includes DESTDIR.
# In: VOSKET_UNIT_IN, VOSKET_UNIT_OUT, VOSKET_BINDIR (absolute or under the prefix).
set(bin "${VOSKET_BINDIR}/vosket")
if(NOT IS_ABSOLUTE "${bin}")
  set(bin "${CMAKE_INSTALL_PREFIX}/${bin}")
endif()
# In a unit file's command line % starts a specifier (systemd expands no $ in the program's
# path), and the path is quoted for the spaces a home directory may hold.
string(REPLACE "\\" "\\\\" bin "${bin}")
string(REPLACE "\"" "\\\"" bin "${bin}")
string(REPLACE "%" "%%" bin "${bin}")
set(VOSKET_BIN "\"${bin}\"")
configure_file("${VOSKET_UNIT_IN}" "${VOSKET_UNIT_OUT}" @ONLY)
