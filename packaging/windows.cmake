# The Windows installer, quillon-<version>-setup.exe, made with NSIS's makensis from the programs of
# the Windows build (QUILLON_WIN_BUILD_DIR: quillon.exe, rootplant.exe) and a quillon.ini for
# Windows. tools/package.sh builds the Windows programs first and then the target
# quillon_windows_installer; packaging/windows/README.md says why NSIS and what the installer does.
set(windows_packaging_out "${CMAKE_BINARY_DIR}/packaging/windows")
# Windows' own line breaks, so that Notepad shows the file as it is meant.
configure_file(${CMAKE_CURRENT_LIST_DIR}/windows/quillon.ini.in ${windows_packaging_out}/quillon.ini
               @ONLY NEWLINE_STYLE CRLF)
set(QUILLON_WINDOWS_INSTALLER
    "${CMAKE_BINARY_DIR}/package/quillon-${QUILLON_RELEASE_VERSION}-setup.exe")
find_program(QUILLON_MAKENSIS makensis)
add_custom_target(quillon_windows_installer
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/package
  COMMAND ${QUILLON_MAKENSIS} -V2 -WX -DVERSION=${QUILLON_RELEASE_VERSION}
          -DPROGRAMS=${QUILLON_WIN_BUILD_DIR} -DSETTINGS=${windows_packaging_out}/quillon.ini
          -DOUTFILE=${QUILLON_WINDOWS_INSTALLER} ${CMAKE_CURRENT_LIST_DIR}/windows/quillon.nsi
  COMMENT "makensis: ${QUILLON_WINDOWS_INSTALLER}"
  VERBATIM)
# The version for tools/package.sh, which names the artifacts and their checksums with it.
file(WRITE ${CMAKE_BINARY_DIR}/packaging/release-version "QUILLON_RELEASE_VERSION=${QUILLON_RELEASE_VERSION}\n")
