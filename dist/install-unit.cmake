# Run at install time: writes the systemd user units (the one for the default configuration
# and the template for named instances) with ExecStart naming the binary where this install
# puts it. VELTO_BINDIR is set by the caller from the final install prefix.
foreach(name velto-drive velto-drive@)
  set(unit "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/lib/systemd/user/${name}.service")
  message(STATUS "Installing: ${unit}")
  configure_file("${CMAKE_CURRENT_LIST_DIR}/${name}.service.in" "${unit}" @ONLY)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${unit}")
endforeach()
