# Two Debian packages of the installed files: cpack -G DEB in the build folder. tarnwell is the program,
# the agent's unit and the pages; tarnwell-desktop adds the window module and what a desktop shows, so a
# server installs no GTK or WebKit. Each package's library dependencies are read from its own ELF files
# by dpkg-shlibdeps; what the program runs or talks to comes in Recommends.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarnwell)
set(CPACK_PACKAGE_VENDOR "Kelmora")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL main desktop)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# A Debian revision: the package's changes are told in changelog.Debian, as for any non-native package.
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(TARNWELL_DEB_VERSION ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Kelmora <tarnwell@kelmora.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_MAIN_PACKAGE_NAME tarnwell)
set(CPACK_DEBIAN_MAIN_DESCRIPTION "Backup Firebird para pasta local, S3, R2 e MinIO
Makes, proves and keeps backups of Firebird databases with gbak, in a
folder or an S3-compatible bucket: the command line, the scheduled agent (the
tarnwell-agent unit, disabled until enabled) and the pages it serves with
--headless. The desktop window is in tarnwell-desktop.

Purging the package deletes the agent's state in /var/lib/tarnwell (its
config.yaml, history and systemd-creds secrets), its staging copies of
databases in /var/cache/tarnwell, and the tarnwell system account when that
account owns no other file.")
# gbak makes the backups. The Secret Service is a desktop's (the agent's secrets are systemd-creds):
# recommended here, it would bring GTK to servers.
set(CPACK_DEBIAN_MAIN_PACKAGE_RECOMMENDS "firebird3.0-utils")
set(CPACK_DEBIAN_MAIN_PACKAGE_SUGGESTS "tarnwell-desktop, gnome-keyring")
# The server agent: the system user made by postinst.
set(CPACK_DEBIAN_MAIN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_MAIN_PACKAGE_CONTROL_EXTRA
    "${PROJECT_SOURCE_DIR}/assets/debian/postinst;${PROJECT_SOURCE_DIR}/assets/debian/prerm;${PROJECT_SOURCE_DIR}/assets/debian/postrm")

set(CPACK_DEBIAN_DESKTOP_PACKAGE_NAME tarnwell-desktop)
set(CPACK_DEBIAN_DESKTOP_PACKAGE_SOURCE tarnwell)
set(CPACK_DEBIAN_DESKTOP_DESCRIPTION "Backup Firebird para pasta local, S3, R2 e MinIO: a janela do desktop
Tarnwell's desktop window (GTK with a WebKitGTK view of the pages), its tray
icon, toasts and file pickers, the menu entry and icons. Without it tarnwell
serves the pages for a browser.")
# The module is built with this very program: no other version's entry fits it.
set(CPACK_DEBIAN_DESKTOP_PACKAGE_DEPENDS "tarnwell (= ${TARNWELL_DEB_VERSION})")
# The keyring holds the passwords; the pages draw their icons with colour emoji; the notification daemon
# shows the toasts where the desktop brings none.
set(CPACK_DEBIAN_DESKTOP_PACKAGE_RECOMMENDS "gnome-keyring, fonts-noto-color-emoji")
set(CPACK_DEBIAN_DESKTOP_PACKAGE_SUGGESTS "notification-daemon")

# What Debian asks of every package's /usr/share/doc: its copyright and its changelog (gzip -9n: no name
# or time in the header, so the same input gives the same bytes).
if(NOT WIN32)
  include(GNUInstallDirs)
  set(deb_dir ${PROJECT_BINARY_DIR}/debian)
  string(TIMESTAMP TARNWELL_DEB_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
  configure_file(${PROJECT_SOURCE_DIR}/assets/debian/changelog.in ${deb_dir}/changelog @ONLY)
  set(deb_gz ${deb_dir}/changelog.Debian.gz)
  add_custom_command(OUTPUT ${deb_gz}
    COMMAND gzip -9n -c ${deb_dir}/changelog > ${deb_gz}
    DEPENDS ${deb_dir}/changelog VERBATIM)
  set(deb_outputs ${deb_gz})
  # The manual page, once it is written.
  set(man_page ${PROJECT_SOURCE_DIR}/docs/tarnwell.1)
  if(EXISTS ${man_page})
    add_custom_command(OUTPUT ${deb_dir}/tarnwell.1.gz
      COMMAND gzip -9n -c ${man_page} > ${deb_dir}/tarnwell.1.gz
      DEPENDS ${man_page} VERBATIM)
    list(APPEND deb_outputs ${deb_dir}/tarnwell.1.gz)
    install(FILES ${deb_dir}/tarnwell.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT main)
  endif()
  add_custom_target(tarnwell_debian_docs ALL DEPENDS ${deb_outputs})
  foreach(comp main desktop)
    set(pkg tarnwell)
    if(comp STREQUAL desktop)
      set(pkg tarnwell-desktop)
    endif()
    install(FILES ${PROJECT_SOURCE_DIR}/assets/debian/copyright ${deb_gz}
            DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${pkg} COMPONENT ${comp})
  endforeach()
  # The unit's Documentation= names this copy.
  install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/tarnwell COMPONENT main)
endif()
include(CPack)
