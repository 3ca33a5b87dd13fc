# Runs inside `cmake --install`: writes the systemd user unit and the launchd agent with the
# installed binary's absolute path and installs them.
set(prefix "${CMAKE_INSTALL_PREFIX}")
if(NOT IS_ABSOLUTE "${prefix}")
  get_filename_component(prefix "${prefix}" ABSOLUTE BASE_DIR "$ENV{PWD}")
endif()

# GNUInstallDirs gives absolute directories for some prefixes (/usr: /var).
function(orvantel_install_path out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "${prefix}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

orvantel_install_path(bindir "${ORVANTEL_INSTALL_BINDIR}")
orvantel_install_path(datadir "${ORVANTEL_INSTALL_DATAROOTDIR}")
orvantel_install_path(statedir "${ORVANTEL_INSTALL_LOCALSTATEDIR}")

set(ORVANTEL_BIN "${bindir}/orvantel-helper")
set(ORVANTEL_DOC_DIR "${datadir}/doc/orvantel-helper")
set(ORVANTEL_LOG_FILE "${statedir}/log/orvantel-helper.log")

set(generated "${ORVANTEL_PACKAGING_BINARY_DIR}/generated")
configure_file("${ORVANTEL_PACKAGING_SOURCE_DIR}/systemd/orvantel-helper.service.in"
               "${generated}/orvantel-helper.service" @ONLY)
configure_file("${ORVANTEL_PACKAGING_SOURCE_DIR}/launchd/com.orvantel.helper.plist.in"
               "${generated}/com.orvantel.helper.plist" @ONLY)
file(MAKE_DIRECTORY "${generated}/log")

# file(INSTALL) puts $DESTDIR in front of absolute destinations by itself.
file(INSTALL DESTINATION "${datadir}/systemd/user" TYPE FILE
     FILES "${generated}/orvantel-helper.service")
file(INSTALL DESTINATION "${datadir}/orvantel-helper" TYPE FILE
     FILES "${generated}/com.orvantel.helper.plist")
# The directory of the launchd agent's log file; launchd opens the file as the user.
file(INSTALL DESTINATION "${statedir}" TYPE DIRECTORY FILES "${generated}/log")
