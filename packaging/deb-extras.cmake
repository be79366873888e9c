# Run by CPack (CPACK_PRE_BUILD_SCRIPTS) once the staging tree of a package
# is in place: the .deb, and only the .deb, carries lintian's overrides.
# (file(INSTALL) would add CPack's DESTDIR to a path that holds it already.)
if(CPACK_GENERATOR STREQUAL "DEB")
  set(dir "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/usr/share/lintian/overrides")
  file(COPY "${CMAKE_CURRENT_LIST_DIR}/lintian-overrides" DESTINATION "${dir}"
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  file(RENAME "${dir}/lintian-overrides" "${dir}/farvik")
endif()
