# Installation, and the Debian and RPM packages from one CPack configuration.
#
# Shipped: the daemon, its systemd unit, its manual page, and in the
# documentation directory the README, the copyright file and the changelog.
# Nothing under /etc and no configuration: the daemon writes main.json and its
# module configuration itself when they are missing, and the suite's other
# packages own /etc/vantrixo and /var/lib/vantrixo (see packaging/scripts/postinst).

include(GNUInstallDirs)

set(VX_PACKAGE vantrixo-process-analysis)
set(VX_UNIT_NAME ${VX_PACKAGE}.service)
set(VX_UNIT_SOURCE ${PROJECT_SOURCE_DIR}/packaging/${VX_UNIT_NAME})
set(VX_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/${VX_PACKAGE})

# The manual page and the changelog are installed compressed, as both
# distributions keep them; gzip -n leaves no time stamp in them.
set(VX_CHANGELOG ${PROJECT_SOURCE_DIR}/packaging/changelog)
set(VX_MANPAGE ${PROJECT_SOURCE_DIR}/packaging/${VX_PACKAGE}.8)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${VX_CHANGELOG} ${VX_MANPAGE})
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/packaging)
execute_process(COMMAND gzip -9 -n -c ${VX_CHANGELOG} OUTPUT_FILE ${CMAKE_BINARY_DIR}/packaging/changelog.gz
  COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND gzip -9 -n -c ${VX_MANPAGE} OUTPUT_FILE ${CMAKE_BINARY_DIR}/packaging/${VX_PACKAGE}.8.gz
  COMMAND_ERROR_IS_FATAL ANY)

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
install(FILES ${CMAKE_BINARY_DIR}/packaging/${VX_PACKAGE}.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT daemon)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/packaging/copyright
  ${CMAKE_BINARY_DIR}/packaging/changelog.gz DESTINATION ${VX_DOC_DIR} COMPONENT daemon)

# A plain `cmake --install` also makes the agent's variable directory: the
# daemon refuses to start without it, and creates everything inside it. The
# packages make it in postinst instead, so that the package manager never
# owns (and never removes) a directory shared with the rest of the suite.
install(CODE [[
  file(MAKE_DIRECTORY "$ENV{DESTDIR}/var/lib/vantrixo")
]] COMPONENT statedir)

# --- CPack: the Debian package and the RPM -----------------------------------
set(CPACK_GENERATOR DEB RPM)
set(CPACK_PACKAGE_NAME ${VX_PACKAGE})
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

# The same maintainer scripts serve both: each tells Debian's arguments
# ("configure", "remove", "purge", ...) from RPM's (a count of versions).
set(VX_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/scripts)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_NAME ${VX_PACKAGE})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Programs the daemon starts: ps and pgrep (procps). The audit packages are
# only recommended: without them the daemon still finds interpreters with its
# 5-second scan, and when audit monitoring is switched on it installs auditd
# and audispd-plugins itself.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "procps")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "auditd, audispd-plugins")
# redis-cli, for publishing commands to the daemon by hand.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "redis-tools")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${VX_SCRIPTS}/postinst ${VX_SCRIPTS}/prerm ${VX_SCRIPTS}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_NAME ${VX_PACKAGE})
set(CPACK_RPM_PACKAGE_RELEASE 1)
set(CPACK_RPM_PACKAGE_LICENSE "Vantrixo proprietary")
set(CPACK_RPM_PACKAGE_GROUP "System Environment/Daemons")
set(CPACK_RPM_PACKAGE_URL "https://www.vantrixo.com")
# The shared libraries are found by rpmbuild (autoreq); "audit" is what RHEL
# calls the audit daemon and its dispatcher plugins.
set(CPACK_RPM_PACKAGE_REQUIRES "procps-ng")
set(CPACK_RPM_PACKAGE_SUGGESTS "audit")
set(CPACK_RPM_POST_INSTALL_SCRIPT_FILE ${VX_SCRIPTS}/postinst)
set(CPACK_RPM_PRE_UNINSTALL_SCRIPT_FILE ${VX_SCRIPTS}/prerm)
set(CPACK_RPM_POST_UNINSTALL_SCRIPT_FILE ${VX_SCRIPTS}/postrm)
# Directories the filesystem and systemd packages own.
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION /usr/sbin /usr/lib/systemd /usr/lib/systemd/system
  /usr/share/man /usr/share/man/man8)

# The RPM changelog, made from the Debian one: each entry's version, items and
# trailer ("Thu, 17 Dec 2026 ...") become "* Thu Dec 17 2026 WHO - VERSION"
# followed by the items as "- " lines.
file(STRINGS ${VX_CHANGELOG} _vx_lines)
set(_vx_rpm_changelog "")
set(_vx_items "")
foreach(_vx_line IN LISTS _vx_lines)
  if(_vx_line MATCHES "^${VX_PACKAGE} \\(([^)]+)\\)")
    set(_vx_version "${CMAKE_MATCH_1}")
    set(_vx_items "")
  elseif(_vx_line MATCHES "^  \\* (.*)$")
    string(APPEND _vx_items "- ${CMAKE_MATCH_1}\n")
  elseif(_vx_line MATCHES "^    (.*)$")
    string(APPEND _vx_items "  ${CMAKE_MATCH_1}\n")
  elseif(_vx_line MATCHES "^ -- (.*>)  ([A-Z][a-z][a-z]), ([0-9]+) ([A-Z][a-z][a-z]) ([0-9]+) ")
    string(APPEND _vx_rpm_changelog
      "* ${CMAKE_MATCH_2} ${CMAKE_MATCH_4} ${CMAKE_MATCH_3} ${CMAKE_MATCH_5} ${CMAKE_MATCH_1} - ${_vx_version}-1\n"
      "${_vx_items}\n")
  endif()
endforeach()
file(WRITE ${CMAKE_BINARY_DIR}/packaging/rpm-changelog "${_vx_rpm_changelog}")
set(CPACK_RPM_CHANGELOG_FILE ${CMAKE_BINARY_DIR}/packaging/rpm-changelog)

include(CPack)
