# The Debian packages, built by `bash scripts/package.sh` (cpack -G DEB):
#   selvik   the service alone: its binary, unit, man page, the file formats, the GNOME
#            Shell extension through which it sees GNOME's windows (with its dconf
#            example), and the maintainer scripts that make /etc/selvik and start it. On
#            Qt Core, DBus and Network only, so a kiosk that just enforces a list rolled
#            out to it installs no widget toolkit.
#   vexlor   the administrator's program and everything else installed without a
#            component (help, icon, desktop entries); it recommends selvik, which
#            enforces what it writes and brings the GNOME Shell extension both use.

# Debian wants man pages and changelogs gzipped; -n keeps the name and time out of the
# header, so that two builds give the same bytes.
set(VEXLOR_PACKAGE_FILES ${CMAKE_BINARY_DIR}/packaging)
set(vexlor_gzipped)
function(vexlor_gzip source target)
  add_custom_command(OUTPUT ${target}
                     COMMAND sh -c "gzip -9n < \"$1\" > \"$2\"" sh ${source} ${target}
                     DEPENDS ${source} VERBATIM)
  set(vexlor_gzipped ${vexlor_gzipped} ${target} PARENT_SCOPE)
endfunction()

vexlor_gzip(${CMAKE_SOURCE_DIR}/packaging/man/vexlor.1 ${VEXLOR_PACKAGE_FILES}/vexlor.1.gz)
vexlor_gzip(${CMAKE_SOURCE_DIR}/packaging/man/selvik.8 ${VEXLOR_PACKAGE_FILES}/selvik.8.gz)
install(FILES ${VEXLOR_PACKAGE_FILES}/vexlor.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${VEXLOR_PACKAGE_FILES}/selvik.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT selvik)

# Each package's copyright and changelog in its own /usr/share/doc folder.
set(VEXLOR_PACKAGE_MAINTAINER "Vexlor maintainers <maintainers@users.noreply.c-seed-63e808ff.example>")
foreach(package vexlor selvik)
  set(PACKAGE_NAME ${package})
  configure_file(${CMAKE_SOURCE_DIR}/packaging/debian/changelog.in ${VEXLOR_PACKAGE_FILES}/${package}/changelog.Debian
                 @ONLY)
  vexlor_gzip(${VEXLOR_PACKAGE_FILES}/${package}/changelog.Debian ${VEXLOR_PACKAGE_FILES}/${package}/changelog.Debian.gz)
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/debian/copyright ${VEXLOR_PACKAGE_FILES}/${package}/changelog.Debian.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${package})
endforeach()
add_custom_target(vexlor_package_files ALL DEPENDS ${vexlor_gzipped})

# docs/file-formats.md is the one description of the files' formats: the service's
# package carries it, copied at configure time so that a change to it reaches the package.
configure_file(${CMAKE_SOURCE_DIR}/docs/file-formats.md ${VEXLOR_PACKAGE_FILES}/file-formats.md COPYONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/docs/file-formats.md)
install(FILES ${VEXLOR_PACKAGE_FILES}/file-formats.md DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/selvik COMPONENT selvik)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vexlor)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Vexlor maintainers")
set(CPACK_PACKAGE_CONTACT "${VEXLOR_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VEXLOR_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_STRIP_FILES ON)
# Maintainer scripts 0755 and the other control files 0644, as policy says.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_VEXLOR_PACKAGE_NAME vexlor)
# CPack indents the extended description's lines itself.
set(CPACK_DEBIAN_VEXLOR_DESCRIPTION
    "window and process control for the workstation's administrator
Vexlor lists every top-level window of the desktop with the ID of the
process that owns it, its caption and its window class, ends the process
behind a selected line, and keeps the prohibition list of programs that
the Selvik service acts against. It also sets how that service works.")
# The program draws SVG pictures through Qt's SVG image plugin, which it loads itself, so
# no library it links names the package that holds the plugin.
set(CPACK_DEBIAN_VEXLOR_PACKAGE_DEPENDS libqt6svg6)
set(CPACK_DEBIAN_VEXLOR_PACKAGE_RECOMMENDS selvik)

set(CPACK_DEBIAN_SELVIK_PACKAGE_NAME selvik)
set(CPACK_DEBIAN_SELVIK_DESCRIPTION
    "service that enforces the Vexlor prohibition list
Selvik watches the top-level windows of the graphical sessions and acts on
every window whose caption and class are on the prohibition list that
Vexlor keeps: it asks the window to close and then ends its process, or
ends the user's session, or only logs, as its settings say. It can fetch
the list from one central copy, so that one list serves many workstations.")
# addgroup makes the administrators' group; deb-systemd-helper enables the unit.
set(CPACK_DEBIAN_SELVIK_PACKAGE_DEPENDS "adduser, init-system-helpers (>= 1.54~)")
set(CPACK_DEBIAN_SELVIK_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/debian/postinst ${CMAKE_SOURCE_DIR}/packaging/debian/prerm
    ${CMAKE_SOURCE_DIR}/packaging/debian/postrm)

include(CPack)
