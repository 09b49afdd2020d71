# Installation where a Debian system expects the files, and the .deb that
# CPack builds from it (cpack --config build/CPackConfig.cmake):
#   /usr/bin/orvane_http
#   /etc/orvane-http/config.json                 example configuration (conffile)
#   /usr/share/orvane-http/www/                  the folder it serves
#   /usr/share/doc/orvane-http/                  README.md, manual.html, copyright
#   /lib/systemd/system/orvane-http.service      the unit
# The prefix is /usr unless configured otherwise; the unit, the example
# configuration and the manual path that --help prints follow it.
include(${CMAKE_CURRENT_LIST_DIR}/install_paths.cmake)

# The unit and the example configuration in the repository name the package's
# paths; other prefixes get them rewritten.
function(orvane_install_rewritten source destination)
  file(READ ${source} text)
  string(REPLACE "/usr/bin/" "${CMAKE_INSTALL_FULL_BINDIR}/" text "${text}")
  string(REPLACE "/etc/orvane-http" "${ORVANE_CONFIG_DIR}" text "${text}")
  string(REPLACE "/usr/share/orvane-http" "${ORVANE_DATA_DIR}" text "${text}")
  string(REPLACE "/usr/share/doc/orvane-http" "${CMAKE_INSTALL_FULL_DOCDIR}" text "${text}")
  get_filename_component(name ${source} NAME)
  file(WRITE ${CMAKE_BINARY_DIR}/packaging/${name} "${text}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
  install(FILES ${CMAKE_BINARY_DIR}/packaging/${name} DESTINATION ${destination})
endfunction()

install(TARGETS orvane_http RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES README.md resources/manual.html DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME copyright)
install(DIRECTORY packaging/www/ DESTINATION ${ORVANE_DATA_DIR}/www)
orvane_install_rewritten(${CMAKE_SOURCE_DIR}/packaging/config.json ${ORVANE_CONFIG_DIR})
orvane_install_rewritten(${CMAKE_SOURCE_DIR}/packaging/orvane-http.service ${ORVANE_SYSTEMD_UNIT_DIR})

file(WRITE ${CMAKE_BINARY_DIR}/packaging/conffiles "${ORVANE_CONFIG_DIR}/config.json\n")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvane-http)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "OrvaneHTTP")
set(CPACK_PACKAGE_CONTACT "OrvaneHTTP maintainers <maintainers@orvanehttp.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "small read-only HTTP/1.1 static file server")
set(CPACK_PACKAGE_DESCRIPTION "OrvaneHTTP publishes folders of the local file system, read-only, over
HTTP/1.1: whole files or one byte range, optional directory listings kept in
a bounded cache, index files, a strict JSON configuration and a levelled log.
The package installs a hardened systemd unit, orvane-http.service, which
serves what /etc/orvane-http/config.json names (at first the folder
/usr/share/orvane-http/www on 127.0.0.1:8081); it is not enabled on install.")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION httpd)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Boost is header-only here: dpkg-shlibdeps finds libc6, libgcc-s1, libstdc++6
# and libssl3 (libcrypto, for the password hashes).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/packaging/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
