# Where bash, zsh and fish look for completions and the systemd user manager for units, under
# an install prefix.  Included at configure time (for the manual page) and again at install
# time, when the prefix may be another one (cmake --install --prefix).
#
# vosket_install_dirs(PREFIX) sets, as absolute paths, VOSKET_BASH_DIR, VOSKET_ZSH_DIR,
# VOSKET_FISH_DIR, VOSKET_UNIT_DIR and VOSKET_BIN_DIR.  A folder set as a build option
# (VOSKET_BASH_COMPLETION_DIR, VOSKET_ZSH_COMPLETION_DIR, VOSKET_FISH_COMPLETION_DIR,
# VOSKET_SYSTEMD_USER_UNIT_DIR) wins; a relative one is taken under the prefix.
# In: CMAKE_INSTALL_DATADIR, CMAKE_INSTALL_BINDIR and those options.
function(vosket_under prefix dir out)
  if(NOT IS_ABSOLUTE "${dir}")
    set(dir "${prefix}/${dir}")
  endif()
  set(${out} "${dir}" PARENT_SCOPE)
endfunction()

function(vosket_install_dirs prefix)
  string(REGEX REPLACE "(.)/+$" "\\1" prefix "${prefix}")
  set(data "${CMAKE_INSTALL_DATADIR}")
  set(bash "${data}/bash-completion/completions")
  set(fish "${data}/fish/vendor_completions.d")
  # Debian's zsh has /usr/share/zsh/vendor-completions on its fpath, not site-functions;
  # under any other prefix zsh's own name, site-functions (on the fpath for /usr/local).
  if(prefix STREQUAL "/usr")
    set(zsh "${data}/zsh/vendor-completions")
  else()
    set(zsh "${data}/zsh/site-functions")
  endif()
  # systemctl --user finds units in /usr/lib/systemd/user and /usr/local/lib/systemd/user,
  # but under a home directory only in ~/.local/share/systemd/user (and ~/.config).
  if(DEFINED ENV{HOME} AND prefix STREQUAL "$ENV{HOME}/.local")
    set(units "${data}/systemd/user")
  else()
    set(units "lib/systemd/user")
  endif()
  foreach(v bash zsh fish)
    string(TOUPPER "${v}" V)
    if(NOT "${VOSKET_${V}_COMPLETION_DIR}" STREQUAL "")
      set(${v} "${VOSKET_${V}_COMPLETION_DIR}")
    endif()
    vosket_under("${prefix}" "${${v}}" dir)
    set(VOSKET_${V}_DIR "${dir}" PARENT_SCOPE)
  endforeach()
  if(NOT "${VOSKET_SYSTEMD_USER_UNIT_DIR}" STREQUAL "")
    set(units "${VOSKET_SYSTEMD_USER_UNIT_DIR}")
  endif()
  vosket_under("${prefix}" "${units}" dir)
  set(VOSKET_UNIT_DIR "${dir}" PARENT_SCOPE)
  vosket_under("${prefix}" "${CMAKE_INSTALL_BINDIR}" dir)
  set(VOSKET_BIN_DIR "${dir}" PARENT_SCOPE)
endfunction()
