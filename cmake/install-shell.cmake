# Run at install time (install(CODE) in CMakeLists.txt): puts the completions and the systemd
# user units in the folders that cmake/install-dirs.cmake picks for the prefix of this
# install, which cmake --install --prefix may have changed since the build was configured.
# A unit file NAME.in is written as NAME with @VOSKET_BIN@, the program's absolute path,
# filled in; it is written straight to its place, never into the build tree.
# In: VOSKET_SOURCE_DIR, VOSKET_UNITS (the unit files), the variables install-dirs.cmake reads.
include("${VOSKET_SOURCE_DIR}/cmake/install-dirs.cmake")
vosket_install_dirs("${CMAKE_INSTALL_PREFIX}")
vosket_note_folders("${VOSKET_BASH_DIR}" "${VOSKET_ZSH_DIR}" "${VOSKET_FISH_DIR}" "${VOSKET_UNIT_DIR}")
set(shell "${VOSKET_SOURCE_DIR}/shell/completions")
file(INSTALL DESTINATION "${VOSKET_BASH_DIR}" TYPE FILE RENAME vosket FILES "${shell}/vosket.bash")
file(INSTALL DESTINATION "${VOSKET_ZSH_DIR}" TYPE FILE FILES "${shell}/_vosket")
file(INSTALL DESTINATION "${VOSKET_FISH_DIR}" TYPE FILE FILES "${shell}/vosket.fish")

# In a unit's command line % starts a specifier (systemd expands no $ in the program's path),
# and the path is quoted for the spaces a home directory may hold.
set(bin "${VOSKET_BIN_DIR}/vosket")
string(REPLACE "\\" "\\\\" bin "${bin}")
string(REPLACE "\"" "\\\"" bin "${bin}")
string(REPLACE "%" "%%" bin "${bin}")
set(VOSKET_BIN "\"${bin}\"")
foreach(unit IN LISTS VOSKET_UNITS)
  if(unit MATCHES "\\.in$")
    get_filename_component(name "${unit}" NAME_WLE)
    set(out "$ENV{DESTDIR}${VOSKET_UNIT_DIR}/${name}")
    message(STATUS "Installing: ${out}")
    configure_file("${unit}" "${out}" @ONLY)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${out}")
  else()
    file(INSTALL DESTINATION "${VOSKET_UNIT_DIR}" TYPE FILE FILES "${unit}")
  endif()
endforeach()
