# Run at install time: notes the folders an install makes, so that cmake/uninstall.cmake
# removes those again and no folder that was there before (the empty /usr/local/bin of a
# fresh system is not the install's to remove).
#
# vosket_note_folders(DIR...) notes DIR (absolute, or under the prefix) and each of its
# parents that does not exist yet; call it before anything is put in DIR.
# vosket_write_note() writes the folders noted, one a line, to DATADIR/vosket/install-folders,
# a file of the install, together with those of an earlier install's note (they exist now,
# but are still the install's). A staged install (DESTDIR, for a package) notes nothing: the
# package's manager removes what it put in place.
# In: CMAKE_INSTALL_PREFIX, CMAKE_INSTALL_DATADIR.
function(vosket_note_folders)
  if(NOT "$ENV{DESTDIR}" STREQUAL "")
    return()
  endif()
  set(noted ${VOSKET_NEW_FOLDERS})
  foreach(dir IN LISTS ARGN)
    if(NOT IS_ABSOLUTE "${dir}")
      set(dir "${CMAKE_INSTALL_PREFIX}/${dir}")
    endif()
    get_filename_component(dir "${dir}" ABSOLUTE)
    while(NOT EXISTS "${dir}" AND NOT IS_SYMLINK "${dir}")
      list(APPEND noted "${dir}")
      get_filename_component(dir "${dir}" DIRECTORY)
    endwhile()
  endforeach()
  list(REMOVE_DUPLICATES noted)
  set(VOSKET_NEW_FOLDERS ${noted} PARENT_SCOPE)
endfunction()

function(vosket_write_note)
  if(NOT "$ENV{DESTDIR}" STREQUAL "")
    return()
  endif()
  set(note "${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/vosket/install-folders")
  set(folders ${VOSKET_NEW_FOLDERS})
  if(EXISTS "${note}")
    file(STRINGS "${note}" earlier)
    list(APPEND folders ${earlier})
    list(REMOVE_DUPLICATES folders)
  endif()
  list(JOIN folders "\n" text)
  file(WRITE "${note}" "${text}\n")
  message(STATUS "Installing: ${note}")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${note}")
  set(CMAKE_INSTALL_MANIFEST_FILES ${CMAKE_INSTALL_MANIFEST_FILES} PARENT_SCOPE)
endfunction()
