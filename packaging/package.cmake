# The Debian package (make package): everything under /opt/tolvane, the
# sample configuration as a conffile under /etc/opt/tolvane, the systemd
# unit, the .pth file that puts the script modules on the system
# interpreter's path, the files Debian asks of every package under
# /usr/share/doc/tolvane, and a system user created on install. The unit is
# neither enabled nor started on install; an upgrade restarts it when it runs.
set(TOLVANE_PACKAGE_VERSION ${PROJECT_VERSION} CACHE STRING "Version of the Debian package")
set(TOLVANE_PACKAGE_CONTACT "Tolvane developers <tolvane@tolvane.invalid>" CACHE STRING
    "Maintainer field of the Debian package")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tolvane)
set(CPACK_PACKAGE_VERSION ${TOLVANE_PACKAGE_VERSION})
set(CPACK_PACKAGE_CONTACT ${TOLVANE_PACKAGE_CONTACT})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Application proxy for mail traffic with Python server scripts")
set(CPACK_PACKAGE_DESCRIPTION "Tolvane is an SMTP filtering proxy that stands in front of a mail server.
It refuses black-listed and block-listed clients, routes each client to its
destination and checks the content of each message against stored patterns.
The launcher embeds Python 3.11; the proxy runs as a script module on asyncio.
The store is a set of SQLite databases under /opt/tolvane/db, checked and
edited with tolvane-admin; the sample configuration is
/etc/opt/tolvane/tolvane.conf.")
set(CPACK_PACKAGING_INSTALL_PREFIX /opt/tolvane)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries the programs link come from dpkg-shlibdeps (libc6 and the C++
# runtime among them); the ones named here are those the project chooses.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libpython3.11, libsqlite3-0, libconfuse2, libtre5, python3, adduser")
# uvloop: an event loop that costs the mail proxy less CPU per message.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "python3-uvloop")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/conffiles ${CMAKE_CURRENT_LIST_DIR}/postinst ${CMAKE_CURRENT_LIST_DIR}/prerm
    ${CMAKE_CURRENT_LIST_DIR}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The files outside the prefix, named by absolute path.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/tolvane.service DESTINATION /lib/systemd/system)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/tolvane.pth DESTINATION /usr/lib/python3/dist-packages)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright DESTINATION /usr/share/doc/tolvane)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/lintian-overrides DESTINATION /usr/share/lintian/overrides RENAME tolvane)
# A native package's changelog, compressed as Debian's tools compress it (no
# name or time stamp in the gzip header, so the package is the same each time).
set(TOLVANE_CHANGELOG_DATE "Mon, 04 Jan 2027 00:00:00 +0000" CACHE STRING "Date of the package's changelog entry")
configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/packaging/changelog.gz
                   COMMAND gzip -9nc ${CMAKE_BINARY_DIR}/packaging/changelog > ${CMAKE_BINARY_DIR}/packaging/changelog.gz
                   DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog)
add_custom_target(package_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
install(FILES ${CMAKE_BINARY_DIR}/packaging/changelog.gz DESTINATION /usr/share/doc/tolvane)
set(CPACK_WARN_ON_ABSOLUTE_INSTALL_DESTINATION OFF)
include(CPack)
