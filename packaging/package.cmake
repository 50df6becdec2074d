# The Debian package (make package): everything under /opt/tolvane, the
# systemd unit, the .pth file that puts the script modules on the system
# interpreter's path, and a system user created on install. The unit is
# neither enabled nor started on install.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tolvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Tolvane developers <tolvane@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Application proxy for mail traffic with Python server scripts")
set(CPACK_PACKAGING_INSTALL_PREFIX /opt/tolvane)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libpython3.11, libsqlite3-0, libconfuse2, libtre5, adduser")
# uvloop: an event loop that costs the mail proxy less CPU per message.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "python3-uvloop")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/postinst ${CMAKE_CURRENT_LIST_DIR}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The two files outside the prefix, named by absolute path.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/tolvane.service DESTINATION /lib/systemd/system)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/tolvane.pth DESTINATION /usr/lib/python3/dist-packages)
set(CPACK_WARN_ON_ABSOLUTE_INSTALL_DESTINATION OFF)
include(CPack)
