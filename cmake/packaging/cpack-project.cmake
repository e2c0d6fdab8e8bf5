# Read by cpack for each package generator.
if(CPACK_GENERATOR STREQUAL "DEB" AND NOT CPACK_QUILLSET_DEB_PACKAGE)
  message(FATAL_ERROR
    "A .deb package is made only from a build configured for it, which checks at configure "
    "time that everything the package needs is there: configure with "
    "-DQUILLSET_DEB_PACKAGE=ON.")
endif()
if(CPACK_GENERATOR STREQUAL "DEB" AND NOT CPACK_PACKAGING_INSTALL_PREFIX STREQUAL "/usr")
  message(FATAL_ERROR
    "A .deb package installs under /usr, and the programs look for their catalogs in the "
    "directory of the prefix they were built for (now ${CPACK_PACKAGING_INSTALL_PREFIX}): "
    "make the package from a build configured with -DCMAKE_INSTALL_PREFIX=/usr.")
endif()
if(CPACK_GENERATOR STREQUAL "DEB" AND CPACK_QUILLSET_PROGRAM_PREFIX STREQUAL "")
  message(FATAL_ERROR
    "A .deb package installs beside the system's own test, [ and install and must not take "
    "their names: make the package from a build configured with a program prefix "
    "(-DQUILLSET_PROGRAM_PREFIX=qs-).")
endif()
if(CPACK_GENERATOR STREQUAL "DEB")
  # The package's shared-library dependencies, from the built programs
  # (those the package holds, before stripping). The tool wants a
  # debian/control in its working directory; an empty one does.
  set(scan "${CPACK_PACKAGE_DIRECTORY}/_quillset_shlibdeps")
  file(WRITE "${scan}/debian/control" "")
  execute_process(COMMAND "${CPACK_QUILLSET_DPKG_SHLIBDEPS}" -O ${CPACK_QUILLSET_PROGRAMS}
                  WORKING_DIRECTORY "${scan}" RESULT_VARIABLE status
                  OUTPUT_VARIABLE found ERROR_VARIABLE problems)
  if(NOT status EQUAL 0 OR NOT found MATCHES "shlibs:Depends=([^\n]+)")
    message(FATAL_ERROR "dpkg-shlibdeps found no dependencies of ${CPACK_QUILLSET_PROGRAMS}: "
                        "${problems}")
  endif()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "${CMAKE_MATCH_1}")
endif()
