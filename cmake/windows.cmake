# What the Windows build needs beyond the toolchain file.
#
# Boost: Asio and Beast are header-only, so an imported target that points
# at a folder holding nothing but a link boost -> Debian's Boost headers.
# /usr/include itself never reaches the include path: its C library headers
# would be taken for MinGW's.
set(ORVANE_BOOST_HEADERS /usr/include/boost CACHE PATH "Boost headers for the Windows build")
if(NOT EXISTS ${ORVANE_BOOST_HEADERS}/version.hpp)
  message(FATAL_ERROR "Boost headers not found in ${ORVANE_BOOST_HEADERS} (apt-get install libboost1.81-dev)")
endif()
file(STRINGS ${ORVANE_BOOST_HEADERS}/version.hpp ORVANE_BOOST_VERSION_LINE REGEX "^#define BOOST_VERSION [0-9]+")
string(REGEX REPLACE ".* ([0-9]+)$" "\\1" ORVANE_BOOST_VERSION "${ORVANE_BOOST_VERSION_LINE}")
if(NOT ORVANE_BOOST_VERSION EQUAL 108100)
  message(FATAL_ERROR "Boost 1.81 needed, found ${ORVANE_BOOST_VERSION} in ${ORVANE_BOOST_HEADERS}")
endif()
set(ORVANE_BOOST_INCLUDE ${CMAKE_BINARY_DIR}/boost-include)
file(MAKE_DIRECTORY ${ORVANE_BOOST_INCLUDE})
file(CREATE_LINK ${ORVANE_BOOST_HEADERS} ${ORVANE_BOOST_INCLUDE}/boost SYMBOLIC)
add_library(Boost::headers INTERFACE IMPORTED)
# A system include folder: Boost's own warnings stay out of the build's.
set_target_properties(Boost::headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${ORVANE_BOOST_INCLUDE}
                                                INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${ORVANE_BOOST_INCLUDE})

# GoogleTest built from Debian's source package with this toolchain.
set(ORVANE_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources for the Windows build")

# Nothing is installed on Windows: the program is one file with the manual
# built in, which the help text names by its address.
set(ORVANE_INSTALLED_MANUAL "none installed on Windows")
