# Writes the desktop entry that puts the installed application in the desktop's menu. Its
# StartupWMClass is the bundle name, which the application gives Qt as its name and so its window
# class; the entry's file name is the bundle identifier, which is also the desktop file name the
# application announces, so the desktop groups the windows with the entry.

# `path` as one argument of an entry's Exec key: a plain path as it is, any other quoted, with
# the characters special inside the quotes escaped and then, as the key's string value requires,
# every backslash doubled; "%" is doubled for the field codes.
function(qm_desktop_exec_argument out path)
  if(path MATCHES "^[A-Za-z0-9_./+-]+$")
    set(${out} "${path}" PARENT_SCOPE)
    return()
  endif()
  string(REGEX REPLACE "([\"`$\\\\])" "\\\\\\1" quoted "${path}")
  string(REPLACE "\\" "\\\\" quoted "${quoted}")
  string(REPLACE "%" "%%" quoted "${quoted}")
  set(${out} "\"${quoted}\"" PARENT_SCOPE)
endfunction()

# Writes the entry for an executable installed as `executable` (its full installed path).
function(qm_write_desktop_entry destination executable)
  qm_desktop_exec_argument(QM_DESKTOP_EXEC "${executable}")
  configure_file("${CMAKE_CURRENT_FUNCTION_LIST_DIR}/DesktopEntry.desktop.in" "${destination}" @ONLY)
endfunction()

# Installs the entry of the quillmere executable into share/applications. The entry names the
# executable by its full path, and `cmake --install --prefix` may choose another prefix than the
# build was configured with, so the entry is written when it is installed, straight to its place
# under the destination (and listed in CMake's install manifest): the install writes nothing
# into the build folder, which may be read-only and may serve installs to other prefixes.
function(qm_install_desktop_entry)
  install(CODE "
    set(QM_BUNDLE_NAME [[${QM_BUNDLE_NAME}]])
    set(QM_BUNDLE_IDENTIFIER [[${QM_BUNDLE_IDENTIFIER}]])
    include([[${CMAKE_CURRENT_FUNCTION_LIST_FILE}]])
    set(bindir [[${CMAKE_INSTALL_BINDIR}]])
    set(datadir [[${CMAKE_INSTALL_DATADIR}]])
    foreach(dir bindir datadir)
      if(NOT IS_ABSOLUTE \"\${\${dir}}\")
        set(\${dir} \"\${CMAKE_INSTALL_PREFIX}/\${\${dir}}\")
      endif()
    endforeach()
    set(entry \"\${datadir}/applications/\${QM_BUNDLE_IDENTIFIER}.desktop\")
    message(STATUS \"Installing: \$ENV{DESTDIR}\${entry}\")
    qm_write_desktop_entry(\"\$ENV{DESTDIR}\${entry}\" \"\${bindir}/quillmere\")
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${entry}\")
  ")
endfunction()
