# Run by cpack after the staging installation, before the package is made.
if(CPACK_GENERATOR STREQUAL "DEB")
  # The package's change log, compressed as the package format wants it.
  set(doc "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/share/doc/${CPACK_PACKAGE_NAME}")
  file(READ "${CPACK_QUILLSET_CHANGELOG}" text)
  string(CONFIGURE "${text}" text @ONLY)
  file(WRITE "${doc}/changelog" "${text}")
  execute_process(COMMAND gzip -9nf "${doc}/changelog" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "cannot compress ${doc}/changelog")
  endif()
endif()
