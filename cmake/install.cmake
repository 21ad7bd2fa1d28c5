# Installation and packaging: the programs, the static library with its headers, a CMake
# package (find_package(modeldb) -> modeldb::modeldb), a pkg-config file and the manual
# pages; `cpack -G DEB` turns the same install tree into a Debian package.
#
# Taken in with add_subdirectory, modeldb installs nothing unless MODELDB_INSTALL is set:
# the parent links the library into its own programs.
option(MODELDB_INSTALL "Generate the install and package rules" ${PROJECT_IS_TOP_LEVEL})
if(NOT MODELDB_INSTALL)
  return()
endif()

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The library's install interface names include/modeldb: its headers keep the layout of
# lib/ there, so that `#include "modeldb.h"` and the headers' own relative includes work.
set(MODELDB_INSTALL_INCLUDEDIR include/modeldb)
set(MODELDB_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/modeldb)

install(TARGETS modeldb EXPORT modeldbTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${MODELDB_INSTALL_INCLUDEDIR})
install(DIRECTORY ${modeldb_SOURCE_DIR}/lib/
  DESTINATION ${MODELDB_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h")

# Programs that are not part of this build yet are left out, with their manual pages.
foreach(program scenepress recstrip recdump recfind)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    install(FILES ${modeldb_SOURCE_DIR}/man/${program}.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()
endforeach()
install(FILES ${modeldb_SOURCE_DIR}/man/modeldb.3 DESTINATION ${CMAKE_INSTALL_MANDIR}/man3)
install(FILES ${modeldb_SOURCE_DIR}/docs/USING.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# CMake package. Before 1.0 a minor release may change the interface, so a request for
# 0.2 accepts 0.2.x only.
install(EXPORT modeldbTargets
  NAMESPACE modeldb::
  FILE modeldbTargets.cmake
  DESTINATION ${MODELDB_INSTALL_CMAKEDIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/modeldbConfig.cmake.in
  ${PROJECT_BINARY_DIR}/modeldbConfig.cmake
  INSTALL_DESTINATION ${MODELDB_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/modeldbConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/modeldbConfig.cmake ${PROJECT_BINARY_DIR}/modeldbConfigVersion.cmake
  DESTINATION ${MODELDB_INSTALL_CMAKEDIR})

# pkg-config file. Its prefix is the one of the install itself, known only when installing
# (`cmake --install --prefix DIR`, or /usr when CPack stages the Debian package), so the
# file is configured twice: now for everything else, then by the install step.
set(MODELDB_PC_PREFIX "@MODELDB_PC_PREFIX@")
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(MODELDB_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  set(MODELDB_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/modeldb.pc.in ${PROJECT_BINARY_DIR}/modeldb.pc.in @ONLY)
install(CODE "
  set(MODELDB_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  get_filename_component(MODELDB_PC_PREFIX \"\${MODELDB_PC_PREFIX}\" ABSOLUTE)
  configure_file(\"${PROJECT_BINARY_DIR}/modeldb.pc.in\" \"${PROJECT_BINARY_DIR}/install/modeldb.pc\" @ONLY)
")
install(FILES ${PROJECT_BINARY_DIR}/install/modeldb.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# Debian package. CPack belongs to the top-level project only: a parent that takes
# modeldb in packages itself.
if(PROJECT_IS_TOP_LEVEL)
  set(MODELDB_PACKAGE_CONTACT "modeldb maintainers <modeldb@localhost>"
    CACHE STRING "Maintainer field of the Debian package")
  set(CPACK_PACKAGE_NAME modeldb)
  set(CPACK_PACKAGE_VENDOR modeldb)
  set(CPACK_PACKAGE_CONTACT "${MODELDB_PACKAGE_CONTACT}")
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "OpenFlight 3-D database record library and tools")
  set(CPACK_PACKAGE_DESCRIPTION
    "modeldb reads OpenFlight database files into a tree of records, walks the tree with\n"
    "the attribute state that OpenFlight records inherit, and writes it back byte for byte.\n"
    "The package holds the static library with its headers, CMake and pkg-config files,\n"
    "and four programs: scenepress (OpenFlight to VRML 1.0), recstrip, recdump and recfind.")
  string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_STRIP_FILES ON)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
  set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # The programs' run-time libraries, as dpkg-shlibdeps finds them (it comes with
  # dpkg-dev); without it, the libraries every g++ program needs.
  find_program(MODELDB_DPKG_SHLIBDEPS dpkg-shlibdeps)
  if(MODELDB_DPKG_SHLIBDEPS)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  else()
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1")
  endif()
  set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build/" "/build-[^/]*/" "/_CPack_Packages/")
  include(CPack)
endif()
