# The POSIX build. The layer is written to POSIX; what it uses beyond that is probed here
# and said to the code as VOSKET_HAVE_... definitions, each with a POSIX way when missing.
include(CheckCXXSymbolExists)
include(CheckIncludeFileCXX)

check_include_file_cxx(sys/sysmacros.h VOSKET_HAVE_SYS_SYSMACROS_H)  # makedev
# One call for a directory's type, write bits, device and whether a mount begins there.
check_cxx_symbol_exists(STATX_ATTR_MOUNT_ROOT sys/stat.h VOSKET_HAVE_STATX_MOUNT_ROOT)
# A directory read into a buffer of our own; a whole relative path opened refusing links.
check_cxx_symbol_exists(SYS_getdents64 sys/syscall.h VOSKET_HAVE_GETDENTS64)
check_cxx_symbol_exists(SYS_openat2 sys/syscall.h VOSKET_HAVE_OPENAT2)
check_cxx_symbol_exists(sched_getaffinity sched.h VOSKET_HAVE_SCHED_GETAFFINITY)
# The writing of a large file started while it is written, for its sync to find done.
check_cxx_symbol_exists(sync_file_range fcntl.h VOSKET_HAVE_SYNC_FILE_RANGE)
# Unnamed temporary files, given a name once they are whole.
check_cxx_symbol_exists(O_TMPFILE fcntl.h VOSKET_HAVE_O_TMPFILE)
# The watcher's events: inotify's watches, and beside them fanotify's mark of a whole file
# system, which names directories by handle; statfs for a file system's kind and identity;
# glibc's bound on the heaps of a process that runs all day. Without inotify every drive is
# recorded at an interval.
check_cxx_symbol_exists(inotify_init1 sys/inotify.h VOSKET_HAVE_INOTIFY)
check_cxx_symbol_exists(FAN_REPORT_DFID_NAME sys/fanotify.h VOSKET_HAVE_FANOTIFY)
check_include_file_cxx(sys/statfs.h VOSKET_HAVE_SYS_STATFS_H)
check_cxx_symbol_exists(M_ARENA_MAX malloc.h VOSKET_HAVE_M_ARENA_MAX)
# The catch-up door's sockets made closed on exec and not blocking in the call that makes
# them (SOCK_NONBLOCK came with SOCK_CLOEXEC); otherwise fcntl sets both after it.
check_cxx_symbol_exists(SOCK_CLOEXEC sys/socket.h VOSKET_HAVE_SOCK_CLOEXEC)
check_cxx_symbol_exists(accept4 sys/socket.h VOSKET_HAVE_ACCEPT4)
if(NOT VOSKET_HAVE_SOCK_CLOEXEC)
  set(VOSKET_HAVE_ACCEPT4 OFF)  # its flags are those
endif()
if(NOT VOSKET_HAVE_INOTIFY OR NOT VOSKET_HAVE_SYS_STATFS_H)
  set(VOSKET_HAVE_FANOTIFY OFF)  # it watches the root itself through inotify
endif()

set(VOSKET_FEATURES "")
foreach(feature SYS_SYSMACROS_H STATX_MOUNT_ROOT GETDENTS64 OPENAT2 SCHED_GETAFFINITY O_TMPFILE
                SYNC_FILE_RANGE INOTIFY FANOTIFY SYS_STATFS_H M_ARENA_MAX SOCK_CLOEXEC ACCEPT4)
  if(VOSKET_HAVE_${feature})
    list(APPEND VOSKET_FEATURES VOSKET_HAVE_${feature})
  endif()
endforeach()
target_compile_definitions(vosketlib PUBLIC ${VOSKET_FEATURES})
list(JOIN VOSKET_FEATURES " " features)
message(STATUS "vosket: the ${VOSKET_PLATFORM} layer, with ${features}")

# The shell functions (bash and zsh, fish, PowerShell), the completions, the daily rebuild, the manual page and the
# documents.
install(FILES shell/vosket.sh shell/vosket.fish shell/vosket.ps1 DESTINATION ${CMAKE_INSTALL_DATADIR}/vosket)
# The completions where each shell looks for them and the systemd user units (every file
# in shell/systemd/) where systemctl --user does: picked for the prefix of the install,
# or set here by a packager.  The service names the program by its absolute path.
file(GLOB VOSKET_UNITS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/shell/systemd/*)
install(CODE "
  set(VOSKET_SOURCE_DIR \"${CMAKE_CURRENT_SOURCE_DIR}\")
  set(VOSKET_UNITS \"${VOSKET_UNITS}\")
  set(CMAKE_INSTALL_DATADIR \"${CMAKE_INSTALL_DATADIR}\")
  set(CMAKE_INSTALL_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  set(VOSKET_BASH_COMPLETION_DIR \"${VOSKET_BASH_COMPLETION_DIR}\")
  set(VOSKET_ZSH_COMPLETION_DIR \"${VOSKET_ZSH_COMPLETION_DIR}\")
  set(VOSKET_FISH_COMPLETION_DIR \"${VOSKET_FISH_COMPLETION_DIR}\")
  set(VOSKET_SYSTEMD_USER_UNIT_DIR \"${VOSKET_SYSTEMD_USER_UNIT_DIR}\")
  include(\"${CMAKE_CURRENT_SOURCE_DIR}/cmake/install-shell.cmake\")")
# The manual page names the version and the folders of the configured prefix.
vosket_install_dirs("${CMAKE_INSTALL_PREFIX}")
set(VOSKET_PREFIX "${CMAKE_INSTALL_PREFIX}")
configure_file(vosket.1.in vosket.1 @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/vosket.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# No LICENSE here: a package carries it in its own form (Debian's copyright file).
install(FILES VOSKET.DOC README.md CHANGELOG DESTINATION ${CMAKE_INSTALL_DOCDIR})

if(VOSKET_TESTS)
  # The platform layer and the end-to-end runs: they fork, drive a pseudo-terminal and
  # preload a fault shim.
  target_sources(vosket_tests PRIVATE
    src/dos/drive_test.cc
    src/dos/find_test.cc
    src/dos/locale-posix_test.cc
    src/dos/safefile_test.cc
    src/dos/signals_test.cc
    tests/e2e_case_test.cc
    tests/e2e_index_test.cc
    tests/e2e_search_test.cc
    tests/e2e_limits_test.cc
    tests/e2e_hostile_test.cc
    tests/e2e_reuse_test.cc
    tests/e2e_rank_test.cc
    tests/pty_test.cc)
  # The watcher's tests are those of its way: with events (below), or at an interval.
  if(NOT VOSKET_HAVE_INOTIFY)
    target_sources(vosket_tests PRIVATE tests/e2e_watch_interval_test.cc)
  endif()
  # openpty: declared in pty.h (glibc), util.h (macOS, NetBSD, OpenBSD) or libutil.h
  # (FreeBSD); in the C library or in libutil.
  foreach(header pty.h util.h libutil.h)
    string(MAKE_C_IDENTIFIER ${header} id)
    string(TOUPPER ${id} id)
    check_include_file_cxx(${header} VOSKET_HAVE_${id})
    if(VOSKET_HAVE_${id})
      target_compile_definitions(vosket_tests PRIVATE VOSKET_HAVE_${id})
      check_cxx_symbol_exists(openpty ${header} VOSKET_OPENPTY_IN_LIBC)
      if(NOT VOSKET_OPENPTY_IN_LIBC)
        set(CMAKE_REQUIRED_LIBRARIES util)
        check_cxx_symbol_exists(openpty ${header} VOSKET_OPENPTY_IN_LIBUTIL)
        unset(CMAKE_REQUIRED_LIBRARIES)
        if(VOSKET_OPENPTY_IN_LIBUTIL)
          target_link_libraries(vosket_tests PRIVATE util)
        endif()
      endif()
      break()
    endif()
  endforeach()

  # Preloaded into the binary by the commit test to fail or kill it at a chosen call. It is
  # written for the GNU C library's loader and Linux's calls. Built plain, without the
  # sanitizers: it runs before them and inside signal handlers.
  if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
    enable_language(C)
    add_library(fault_shim MODULE tests/fault_shim.c)
    set_target_properties(fault_shim PROPERTIES COMPILE_OPTIONS "" LINK_OPTIONS "" PREFIX "")
    target_compile_options(fault_shim PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion
                           -Wno-sign-conversion $<$<BOOL:${VOSKET_WERROR}>:-Werror>)
    target_link_libraries(fault_shim PRIVATE ${CMAKE_DL_LIBS})
    # The bench's floor, held by a test to writing the program's index.
    add_executable(floor bench/floor.cc)
    set_target_properties(floor PROPERTIES COMPILE_OPTIONS "" LINK_OPTIONS "")
    target_compile_options(floor PRIVATE -Wall -Wextra $<$<BOOL:${VOSKET_WERROR}>:-Werror>)
    target_sources(vosket_tests PRIVATE tests/e2e_floor_test.cc)
    add_dependencies(vosket_tests floor)
    # Runs the program from a process that holds little, for its own peak of memory.
    add_executable(peak_rss tests/peak_rss.c)
    set_target_properties(peak_rss PROPERTIES COMPILE_OPTIONS "" LINK_OPTIONS "")
    target_compile_options(peak_rss PRIVATE -Wall -Wextra $<$<BOOL:${VOSKET_WERROR}>:-Werror>)
    add_dependencies(vosket_tests peak_rss)
    target_sources(vosket_tests PRIVATE tests/e2e_commit_test.cc)
    if(VOSKET_HAVE_INOTIFY)
      target_sources(vosket_tests PRIVATE tests/e2e_watch_test.cc)
    endif()
    target_compile_definitions(vosket_tests PRIVATE
      VOSKET_FAULT_SHIM="$<TARGET_FILE:fault_shim>" VOSKET_PEAK_RSS="$<TARGET_FILE:peak_rss>"
      VOSKET_FLOOR="$<TARGET_FILE:floor>")
    add_dependencies(vosket_tests fault_shim)
  endif()

  add_test(NAME shell COMMAND ${CMAKE_SOURCE_DIR}/tests/shell_test.sh ${CMAKE_BINARY_DIR})
  set_tests_properties(shell PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600)
  # The PowerShell function in pwsh; skipped, saying why, where there is no pwsh.
  add_test(NAME pwsh COMMAND ${CMAKE_SOURCE_DIR}/tests/pwsh_test.sh ${CMAKE_BINARY_DIR})
  set_tests_properties(pwsh PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600)
  add_test(NAME release COMMAND sh ${CMAKE_SOURCE_DIR}/tests/release_test.sh ${CMAKE_SOURCE_DIR})
  set_tests_properties(release PROPERTIES SKIP_RETURN_CODE 77)
endif()
