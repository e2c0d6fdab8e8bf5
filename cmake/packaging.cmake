# Installation and packages.
#
#   cmake --install BUILD_DIR [--prefix DIR]    (DESTDIR=... for staging)
#   cd BUILD_DIR && cpack -G DEB                (from a build configured
#                                                with CMAKE_INSTALL_PREFIX=/usr,
#                                                QUILLSET_PROGRAM_PREFIX=qs- and
#                                                QUILLSET_DEB_PACKAGE=ON)
#
# Everything goes where GNUInstallDirs puts it; nothing is stripped at
# install time (a packager's tools do that and keep the debugging data).

# Directories made by the installation are 0755 (less the installing
# process's creation mask), as packages want them.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# The programs find their catalogs by a name compiled in; a cache entry left
# from an earlier prefix would point them elsewhere than the installation.
if(NOT QUILLSET_LOCALEDIR STREQUAL CMAKE_INSTALL_FULL_LOCALEDIR)
  message(WARNING "QUILLSET_LOCALEDIR (${QUILLSET_LOCALEDIR}) is not the directory the "
                  "catalogs are installed in (${CMAKE_INSTALL_FULL_LOCALEDIR}): the installed "
                  "programs will not find them. Set it to that directory, or configure afresh.")
endif()

# The programs are installed as PREFIXtest, PREFIX[ and PREFIXinstall, so
# that a package can sit beside the system's own test and install; their
# plain names are links in a private directory that a user may put first
# in PATH. The build tree keeps the plain names.
set(QUILLSET_PROGRAM_PREFIX "" CACHE STRING
    "Prefix of the installed programs' names, manual pages and completion (e.g. qs-)")
if(NOT QUILLSET_PROGRAM_PREFIX MATCHES "^[A-Za-z0-9._+-]*$")
  message(FATAL_ERROR "QUILLSET_PROGRAM_PREFIX (${QUILLSET_PROGRAM_PREFIX}) may hold only "
                      "letters, digits and the characters . _ + -")
endif()
set(QUILLSET_PRIVATE_BINDIR "${CMAKE_INSTALL_LIBEXECDIR}/quillset/bin" CACHE STRING
    "Directory of the programs under their plain names (relative to the prefix or absolute)")
set(program_prefix "${QUILLSET_PROGRAM_PREFIX}")

# install(PROGRAMS) renames but does not strip; a stripping installation
# (cmake --install --strip, cpack) strips the renamed copies here.
foreach(target quillset_test quillset_install)
  get_target_property(plain_name ${target} OUTPUT_NAME)
  install(PROGRAMS "$<TARGET_FILE:${target}>" DESTINATION "${CMAKE_INSTALL_BINDIR}"
          RENAME "${program_prefix}${plain_name}")
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      set(installed \"${CMAKE_INSTALL_BINDIR}/${program_prefix}${plain_name}\")
      if(NOT IS_ABSOLUTE \"\${installed}\")
        set(installed \"\${CMAKE_INSTALL_PREFIX}/\${installed}\")
      endif()
      execute_process(COMMAND \"${CMAKE_STRIP}\" \"\$ENV{DESTDIR}\${installed}\"
                      RESULT_VARIABLE status)
      if(NOT status EQUAL 0)
        message(FATAL_ERROR \"cannot strip \$ENV{DESTDIR}\${installed}\")
      endif()
    endif()")
endforeach()

# Relative symbolic links, made in the build tree and installed as links,
# so that the installed tree can move (DESTDIR, --prefix, a package).
set(links "${PROJECT_BINARY_DIR}/install-links")
set(private_links "${links}/private")
file(MAKE_DIRECTORY "${links}/bin" "${private_links}")
file(CREATE_LINK "${program_prefix}test" "${links}/bin/${program_prefix}[" SYMBOLIC)
install(FILES "${links}/bin/${program_prefix}[" DESTINATION "${CMAKE_INSTALL_BINDIR}")
# The way from the private directory to the programs: relative when both
# directories lie under the prefix (a stand-in root stands for it) or are
# both absolute; else the programs' directory as a full name.
set(from_dir "${QUILLSET_PRIVATE_BINDIR}")
set(to_dir "${CMAKE_INSTALL_BINDIR}")
set(from_absolute OFF)
set(to_absolute OFF)
if(IS_ABSOLUTE "${from_dir}")
  set(from_absolute ON)
endif()
if(IS_ABSOLUTE "${to_dir}")
  set(to_absolute ON)
endif()
if(from_absolute STREQUAL to_absolute)
  cmake_path(ABSOLUTE_PATH from_dir BASE_DIRECTORY "/prefix")
  cmake_path(ABSOLUTE_PATH to_dir BASE_DIRECTORY "/prefix")
  cmake_path(RELATIVE_PATH to_dir BASE_DIRECTORY "${from_dir}" OUTPUT_VARIABLE to_private_bin)
else()
  set(to_private_bin "${CMAKE_INSTALL_FULL_BINDIR}")
endif()
foreach(name test "[" install)
  set(program "${name}")
  if(name STREQUAL "[")
    set(program test)
  endif()
  file(CREATE_LINK "${to_private_bin}/${program_prefix}${program}" "${private_links}/${name}"
       SYMBOLIC)
  install(FILES "${private_links}/${name}" DESTINATION "${QUILLSET_PRIVATE_BINDIR}")
endforeach()

# Bash completion goes to the directory that the completion framework's
# pkg-config file names, read with its data directory set to ours so that
# it follows our prefix (for the prefix /usr it is the framework's own).
if(NOT DEFINED CACHE{QUILLSET_BASH_COMPLETION_DIR})
  set(completion_dir "${CMAKE_INSTALL_DATADIR}/bash-completion/completions")
  find_package(PkgConfig QUIET)
  if(PKG_CONFIG_FOUND)
    execute_process(
      COMMAND "${PKG_CONFIG_EXECUTABLE}" "--define-variable=datadir=${CMAKE_INSTALL_FULL_DATADIR}"
              "--define-variable=prefix=${CMAKE_INSTALL_PREFIX}"
              --variable=completionsdir bash-completion
      OUTPUT_VARIABLE found_dir OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE found_status ERROR_QUIET)
    if(found_status EQUAL 0 AND found_dir)
      set(completion_dir "${found_dir}")
    endif()
  endif()
  # Relative to the prefix when it is inside it, so that --prefix, DESTDIR
  # and packages all move it along.
  cmake_path(IS_PREFIX CMAKE_INSTALL_PREFIX "${completion_dir}" NORMALIZE inside_prefix)
  if(inside_prefix)
    cmake_path(RELATIVE_PATH completion_dir BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}")
  endif()
  set(QUILLSET_BASH_COMPLETION_DIR "${completion_dir}" CACHE STRING
      "Directory for the bash completion of install (relative to the prefix or absolute)")
endif()
# The completion is named after the installed install and completes it.
file(READ "${PROJECT_SOURCE_DIR}/completion/install" completion)
string(REPLACE "\ncomplete -F _quillset_install install\n"
       "\ncomplete -F _quillset_install ${program_prefix}install\n" named_completion "${completion}")
if(named_completion STREQUAL completion AND NOT program_prefix STREQUAL "")
  message(FATAL_ERROR "completion/install has no line \"complete -F _quillset_install install\"")
endif()
file(GENERATE OUTPUT "${PROJECT_BINARY_DIR}/completion/${program_prefix}install"
     CONTENT "${named_completion}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             "${PROJECT_SOURCE_DIR}/completion/install")
install(FILES "${PROJECT_BINARY_DIR}/completion/${program_prefix}install"
        DESTINATION "${QUILLSET_BASH_COMPLETION_DIR}")

install(FILES cmake/packaging/copyright README.md DESTINATION "${CMAKE_INSTALL_DOCDIR}")

# Packages.
# A build for the .deb must be able to make all of it: without gettext's
# tools an ordinary build leaves the catalogs out, and cpack reads the
# package's dependencies with dpkg-shlibdeps. Each is looked for here, so
# that a missing one stops the configure instead of the package coming
# out incomplete or failing at its end.
option(QUILLSET_DEB_PACKAGE "Configure the build for making the .deb package (needs dpkg-dev and gettext)" OFF)
if(QUILLSET_DEB_PACKAGE)
  set(missing)
  set(missing_packages)
  set(missing_variables)
  # program : its cache variable : the Debian package that holds it
  foreach(entry msginit:QUILLSET_MSGINIT:gettext msgconv:QUILLSET_MSGCONV:gettext
                msgfilter:QUILLSET_MSGFILTER:gettext msgfmt:QUILLSET_MSGFMT:gettext
                dpkg-shlibdeps:QUILLSET_DPKG_SHLIBDEPS:dpkg-dev)
    string(REPLACE ":" ";" entry "${entry}")
    list(GET entry 0 program)
    list(GET entry 1 variable)
    list(GET entry 2 package)
    find_program(${variable} ${program})
    if(NOT ${variable} OR NOT EXISTS "${${variable}}")
      list(APPEND missing "${program} (Debian package ${package})")
      list(APPEND missing_packages ${package})
      list(APPEND missing_variables ${variable})
    endif()
  endforeach()
  if(missing)
    list(REMOVE_DUPLICATES missing_packages)
    list(JOIN missing ", " missing)
    list(JOIN missing_packages " " missing_packages)
    list(JOIN missing_variables ", " missing_variables)
    message(FATAL_ERROR "QUILLSET_DEB_PACKAGE is on, but programs the package needs were not "
                        "found: ${missing}. Install them (apt-get install ${missing_packages}), "
                        "or give a program's path in its variable (${missing_variables}), and "
                        "configure again.")
  endif()
endif()

set(CPACK_PACKAGE_NAME quillset)
set(CPACK_PACKAGE_VENDOR "Vantor")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "test and install: evaluate conditions, install files")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "Two command-line utilities for shells, build scripts and package installers:\n"
  "test evaluates a conditional expression (strings, integers of any length,\n"
  "file types, permissions and times) and answers by its exit status;\n"
  "install copies files into place and gives them a mode, owner and group,\n"
  "optionally stripping them, keeping their time stamps, backing up what\n"
  "they replace and creating leading directories.")
set(CPACK_PACKAGE_CONTACT "quillset developers <${QUILLSET_BUG_ADDRESS}>")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/cmake/packaging/copyright")
# The package holds exactly what the installation puts under the prefix the
# programs were built for, so that their compiled-in catalog directory is
# where the package puts the catalogs.
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
# A package ships its programs stripped (the installation itself never
# strips them).
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_IGNORE_FILES "/build/" "/\\\\.git/" "/\\\\.cache/")

set(CPACK_DEBIAN_PACKAGE_NAME quillset)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
# The generator's own scan for shared-library dependencies keeps the staged
# names in a CMake list, which a name holding "[" breaks (the rest of the
# list is taken as one element); cpack-project.cmake reads the
# dependencies of the built programs instead.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
set(CPACK_QUILLSET_PROGRAMS)
foreach(target quillset_test quillset_install)
  get_target_property(directory ${target} RUNTIME_OUTPUT_DIRECTORY)
  get_target_property(plain_name ${target} OUTPUT_NAME)
  list(APPEND CPACK_QUILLSET_PROGRAMS "${directory}/${plain_name}")
endforeach()
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_QUILLSET_PROGRAM_PREFIX "${QUILLSET_PROGRAM_PREFIX}")
set(CPACK_QUILLSET_DEB_PACKAGE "${QUILLSET_DEB_PACKAGE}")
set(CPACK_QUILLSET_DPKG_SHLIBDEPS "${QUILLSET_DPKG_SHLIBDEPS}")
set(CPACK_QUILLSET_CHANGELOG "${PROJECT_SOURCE_DIR}/cmake/packaging/changelog")
set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_SOURCE_DIR}/cmake/packaging/cpack-project.cmake")
set(CPACK_PRE_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/cmake/packaging/cpack-pre-build.cmake")
include(CPack)
