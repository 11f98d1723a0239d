# Run at install time: writes the systemd user unit with ExecStart naming the binary where
# this install puts it. VELTO_BINDIR is set by the caller from the final install prefix.
set(unit "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/lib/systemd/user/velto-drive.service")
message(STATUS "Installing: ${unit}")
configure_file("${CMAKE_CURRENT_LIST_DIR}/velto-drive.service.in" "${unit}" @ONLY)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${unit}")
