# Install rules and packaging.
#
#   cmake --install BUILD [--prefix DIR] [--strip]   (DESTDIR=... is honoured)
#   cpack --config BUILD/CPackConfig.cmake           (a .deb and a .tar.gz)
#
# Installed: bin/farvik, share/man/man1/farvik.1.gz, and in share/doc/farvik
# the copyright (the licence, in Debian's machine-readable format) and the
# changelog, compressed as Debian policy asks.

include(GNUInstallDirs)

# gzip -9n: best compression, and no name or time stamp in the header, so that
# the same sources give the same bytes.
find_program(FARVIK_GZIP gzip REQUIRED)
set(farvik_man_gz ${PROJECT_BINARY_DIR}/doc/farvik.1.gz)
set(farvik_changelog_gz ${PROJECT_BINARY_DIR}/doc/changelog.gz)
add_custom_command(OUTPUT ${farvik_man_gz}
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/man/farvik.1 ${PROJECT_BINARY_DIR}/doc/farvik.1
  COMMAND ${FARVIK_GZIP} -9nf ${PROJECT_BINARY_DIR}/doc/farvik.1
  DEPENDS ${PROJECT_SOURCE_DIR}/man/farvik.1
  COMMENT "Compressing the manual"
  VERBATIM)
add_custom_command(OUTPUT ${farvik_changelog_gz}
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/packaging/changelog ${PROJECT_BINARY_DIR}/doc/changelog
  COMMAND ${FARVIK_GZIP} -9nf ${PROJECT_BINARY_DIR}/doc/changelog
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog
  COMMENT "Compressing the changelog"
  VERBATIM)
# Part of the demo's `--target farvik` too, so that an install right after it
# finds every file.
add_custom_target(farvik_docs ALL DEPENDS ${farvik_man_gz} ${farvik_changelog_gz})
add_dependencies(farvik farvik_docs)

install(TARGETS farvik RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${farvik_man_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${farvik_changelog_gz}
  DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_PACKAGE_NAME farvik)
set(CPACK_PACKAGE_VENDOR "The farvik developers")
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
# Packages carry a stripped binary, whatever the build type.
set(CPACK_STRIP_FILES ON)
# Keeps the packages and CPack's staging tree apart from the build's own files.
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)

# Who answers for the package. The project has no public address yet; a
# distributor sets their own with -DFARVIK_DEB_MAINTAINER="Name <address>".
set(FARVIK_DEB_MAINTAINER "The farvik developers <farvik@invalid>"
  CACHE STRING "Maintainer field of the .deb")
set(CPACK_PACKAGE_CONTACT "${FARVIK_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${FARVIK_DEB_MAINTAINER}")
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/deb-extras.cmake)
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
