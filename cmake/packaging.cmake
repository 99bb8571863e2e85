# A Debian package of the installed files: cpack -G DEB in the build folder. The library dependencies
# are read from the executable by dpkg-shlibdeps; what the program runs or talks to comes in Recommends.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarnwell)
set(CPACK_PACKAGE_VENDOR "Kelmora")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Backup Firebird para pasta local, S3, R2 e MinIO")
set(CPACK_PACKAGE_DESCRIPTION
    "Makes, proves and keeps backups of Firebird databases with gbak, in a folder or an S3-compatible bucket.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Kelmora <tarnwell@kelmora.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
# gbak makes the backups; the keyring holds the passwords; the pages draw their icons with colour emoji;
# the notification daemon shows the toasts where the desktop brings none.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "firebird3.0-utils, gnome-keyring, fonts-noto-color-emoji")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "notification-daemon")
# The server agent: its unit (disabled until enabled), and the system user made by postinst.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${PROJECT_SOURCE_DIR}/assets/debian/postinst")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
