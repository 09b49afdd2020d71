# Where installing puts the files (see packaging.cmake); read before the
# program is built, since --help names the installed manual.
include_guard(GLOBAL)
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX /usr CACHE PATH "Install prefix" FORCE)
endif()
set(CMAKE_INSTALL_DOCDIR share/doc/orvane-http CACHE PATH "Documentation folder")
include(GNUInstallDirs)

if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(ORVANE_SYSTEMD_UNIT_DIR /lib/systemd/system CACHE PATH "systemd unit folder")
else()
  set(ORVANE_SYSTEMD_UNIT_DIR lib/systemd/system CACHE PATH "systemd unit folder")
endif()
set(ORVANE_DATA_DIR ${CMAKE_INSTALL_FULL_DATADIR}/orvane-http)
set(ORVANE_CONFIG_DIR ${CMAKE_INSTALL_FULL_SYSCONFDIR}/orvane-http)

set(ORVANE_INSTALLED_MANUAL ${CMAKE_INSTALL_FULL_DOCDIR}/manual.html)
