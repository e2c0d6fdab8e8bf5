# Read by cpack for each package generator.
if(CPACK_GENERATOR STREQUAL "DEB" AND NOT CPACK_PACKAGING_INSTALL_PREFIX STREQUAL "/usr")
  message(FATAL_ERROR
    "A .deb package installs under /usr, and the programs look for their catalogs in the "
    "directory of the prefix they were built for (now ${CPACK_PACKAGING_INSTALL_PREFIX}): "
    "make the package from a build configured with -DCMAKE_INSTALL_PREFIX=/usr.")
endif()
