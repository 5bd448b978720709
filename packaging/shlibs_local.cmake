# CPack runs this after staging every component and before building the
# packages (CPACK_PRE_BUILD_SCRIPTS). dpkg-shlibdeps, which fills a
# package's Depends, finds libvessand.so.1 in libvessand1's staging
# directory (CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS) but cannot tell
# which package provides it: libvessand1 is being built, not installed. A
# debian/shlibs.local in the working directory of each package that links
# the library says so, with the line libvessand1 ships as its shlibs file
# (other packages built against libvessand-dev get the same dependency
# from it). CPackDeb runs dpkg-shlibdeps there and removes debian/
# afterwards, so the file never reaches a package.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
foreach(component IN LISTS CPACK_VESSAND_LIBRARY_USERS)
  set(dir "${CPACK_TEMPORARY_DIRECTORY}/${component}")
  if(IS_DIRECTORY "${dir}")
    file(COPY "${CPACK_VESSAND_SHLIBS_FILE}" DESTINATION "${dir}/debian")
    file(RENAME "${dir}/debian/shlibs" "${dir}/debian/shlibs.local")
  endif()
endforeach()
