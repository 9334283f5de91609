# Installation and the Debian package.
#
# Shipped: the daemon, its systemd unit and its README. Nothing under /etc and
# no configuration: the daemon writes main.json and its module configuration
# itself when they are missing, and the suite's other packages own
# /etc/vantrixo and /var/lib/vantrixo (see packaging/debian/postinst).

include(GNUInstallDirs)

set(VX_UNIT_NAME vantrixo-process-analysis.service)
set(VX_UNIT_SOURCE ${PROJECT_SOURCE_DIR}/packaging/${VX_UNIT_NAME})

install(TARGETS vantrixo-process-analysis RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT daemon)
install(FILES ${VX_UNIT_SOURCE} DESTINATION lib/systemd/system COMPONENT daemon)
# The unit names /usr/sbin; under another prefix it must name the binary that
# was actually installed.
install(CODE [[
  set(_vx_unit "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/lib/systemd/system/vantrixo-process-analysis.service")
  if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    file(READ "${_vx_unit}" _vx_text)
    string(REPLACE "ExecStart=/usr/sbin/" "ExecStart=${CMAKE_INSTALL_PREFIX}/sbin/" _vx_text "${_vx_text}")
    file(WRITE "${_vx_unit}" "${_vx_text}")
  endif()
]] COMPONENT daemon)
install(FILES ${PROJECT_SOURCE_DIR}/README.md
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/vantrixo-process-analysis COMPONENT daemon)

# A plain `cmake --install` also makes the agent's variable directory: the
# daemon refuses to start without it, and creates everything inside it. The
# package makes it in postinst instead, so that dpkg never owns (and never
# removes) a directory shared with the rest of the suite.
install(CODE [[
  file(MAKE_DIRECTORY "$ENV{DESTDIR}/var/lib/vantrixo")
]] COMPONENT statedir)

# --- CPack: Debian package -------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vantrixo-process-analysis)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Vantrixo")
set(CPACK_PACKAGE_CONTACT "Vantrixo packaging team <packages@vantrixo.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Vantrixo process analysis daemon: finds and kills malicious PHP and Python scripts")
set(CPACK_PACKAGE_DESCRIPTION
  "Root service of the Vantrixo server-security agent suite. It watches the PHP and\n\
Python interpreters of a web-hosting server through kernel audit records and\n\
periodic process scans, kills known malware and scripts deleted after they\n\
started, captures code run with php -r, and reports incidents to the suite's\n\
central service.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Only the shipped component; the variable directory is made by postinst.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};daemon;/")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_NAME vantrixo-process-analysis)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Programs the daemon starts: ps, kill and pgrep (procps), fuser (psmisc),
# sudo for the kills. The audit packages are only recommended: without them
# the daemon still finds interpreters with its 5-second ps scan, and when audit
# monitoring is switched on it installs auditd and audispd-plugins itself.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "procps")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "auditd, audispd-plugins")
# redis-cli, for publishing commands to the daemon by hand.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "redis-tools")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
  ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
  ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
