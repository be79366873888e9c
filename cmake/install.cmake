# Install rules and packaging.
#
#   cmake --install BUILD [--prefix DIR]       (DESTDIR=... is honoured)
#   cpack --config BUILD/CPackConfig.cmake     (a .deb and a .tar.gz)

include(GNUInstallDirs)

install(TARGETS farvik RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/man/farvik.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_PACKAGE_NAME farvik)
set(CPACK_PACKAGE_VENDOR "farvik maintainers")
set(CPACK_PACKAGE_CONTACT "farvik maintainers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "relay bytes between two pairs of file descriptors")
# The lines of the Debian long description, kept under 80 columns.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "farvik copies bytes in both directions between its standard input and\n"
  "output and a connection that its launcher passes as descriptors 6 and 7.\n"
  "It shuts down the writing side of an output when the input that feeds it\n"
  "ends, and exits when both directions are done. Before relaying it can\n"
  "send a greeting and require that an exact text arrive first.")
# The .deb depends on Debian's libc6, which only a Linux build can use.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(CPACK_GENERATOR "DEB;TGZ")
else()
  set(CPACK_GENERATOR "TGZ")
endif()
set(CPACK_STRIP_FILES ON)
# Keeps the packages and CPack's staging tree apart from the build's own files.
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)

set(CPACK_DEBIAN_PACKAGE_MAINTAINER "farvik maintainers")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# dpkg-shlibdeps (dpkg-dev) works out the libc6 version the binary needs;
# without it the package still installs wherever a libc6 is present.
find_program(FARVIK_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(FARVIK_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6")
endif()

include(CPack)
