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

# On a multiarch system (Debian and its derivatives) the library, its CMake package and
# modeldb.pc go to lib/<triplet>, as the distribution's own packages have them, so that
# pkg-config and CMake find them under /usr and /usr/local alike, cross builds included.
if(NOT DEFINED CMAKE_INSTALL_LIBDIR AND CMAKE_LIBRARY_ARCHITECTURE)
  set(CMAKE_INSTALL_LIBDIR "lib/${CMAKE_LIBRARY_ARCHITECTURE}" CACHE PATH "Object code libraries (LIBDIR)")
endif()
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The headers keep the layout of lib/ under include/modeldb; users put include/ on their path
# and write #include <modeldb/modeldb.h>, so that no generic name (init.h, support/...)
# lands on it.
set(MODELDB_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/modeldb)

# Two components, one Debian package each: the programs with their manual pages, and what a
# developer builds against.
set(MODELDB_TOOLS_PACKAGE modeldb-tools)
set(MODELDB_DEV_PACKAGE libmodeldb-dev)

install(TARGETS modeldb EXPORT modeldbTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
install(DIRECTORY ${modeldb_SOURCE_DIR}/lib/
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/modeldb COMPONENT dev
  FILES_MATCHING PATTERN "*.h")

# Manual pages are installed compressed (gzip -9n: no name or time stamp, so the same page
# gives the same bytes on every build).
set(MODELDB_MAN_BUILD_DIR ${PROJECT_BINARY_DIR}/man)
function(modeldb_install_man page section component)
  set(gz ${MODELDB_MAN_BUILD_DIR}/${page}.${section}.gz)
  set(source ${modeldb_SOURCE_DIR}/man/${page}.${section})
  add_custom_command(OUTPUT ${gz}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${MODELDB_MAN_BUILD_DIR}
    COMMAND sh -c "gzip -9n <\"$1\" >\"$2\"" sh ${source} ${gz}
    DEPENDS ${source} VERBATIM)
  add_custom_target(modeldb_man_${page} ALL DEPENDS ${gz})
  install(FILES ${gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component})
endfunction()

# Every program of tools/ (a folder with a main.cpp) that this build has, with its page.
file(GLOB MODELDB_PROGRAM_MAINS CONFIGURE_DEPENDS ${modeldb_SOURCE_DIR}/tools/*/main.cpp)
set(MODELDB_PROGRAMS)
foreach(main ${MODELDB_PROGRAM_MAINS})
  get_filename_component(dir ${main} DIRECTORY)
  get_filename_component(program ${dir} NAME)
  if(TARGET ${program})
    list(APPEND MODELDB_PROGRAMS ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
    modeldb_install_man(${program} 1 tools)
  endif()
endforeach()
modeldb_install_man(modeldb 3 dev)

# Each package's documentation folder holds its copyright file and its Debian changelog; the
# library's holds the guide to using it too.
set(MODELDB_TOOLS_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/${MODELDB_TOOLS_PACKAGE})
set(MODELDB_DEV_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/${MODELDB_DEV_PACKAGE})
install(FILES ${modeldb_SOURCE_DIR}/docs/USING.md DESTINATION ${MODELDB_DEV_DOCDIR} COMPONENT dev)

# CMake package. Before 1.0 a minor release may change the interface, so a request for
# 0.2 accepts 0.2.x only.
install(EXPORT modeldbTargets
  NAMESPACE modeldb::
  FILE modeldbTargets.cmake
  DESTINATION ${MODELDB_INSTALL_CMAKEDIR} COMPONENT dev)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/modeldbConfig.cmake.in
  ${PROJECT_BINARY_DIR}/modeldbConfig.cmake
  INSTALL_DESTINATION ${MODELDB_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/modeldbConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/modeldbConfig.cmake ${PROJECT_BINARY_DIR}/modeldbConfigVersion.cmake
  DESTINATION ${MODELDB_INSTALL_CMAKEDIR} COMPONENT dev)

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
" COMPONENT dev)
install(FILES ${PROJECT_BINARY_DIR}/install/modeldb.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

# Debian packages. CPack belongs to the top-level project only: a parent that takes modeldb
# in packages itself.
if(NOT PROJECT_IS_TOP_LEVEL)
  return()
endif()
# The Maintainer field and the changelog's signature: whoever builds the packages names
# themselves, as Debian's packaging tools take it (DEBFULLNAME, DEBEMAIL), or sets the
# variable.
set(MODELDB_DEFAULT_CONTACT "modeldb maintainers <maintainers@modeldb-project.org>")
if(DEFINED ENV{DEBEMAIL} AND NOT "$ENV{DEBEMAIL}" STREQUAL "")
  if(DEFINED ENV{DEBFULLNAME} AND NOT "$ENV{DEBFULLNAME}" STREQUAL "")
    set(MODELDB_DEFAULT_CONTACT "$ENV{DEBFULLNAME} <$ENV{DEBEMAIL}>")
  else()
    set(MODELDB_DEFAULT_CONTACT "$ENV{DEBEMAIL}")
  endif()
endif()
set(MODELDB_PACKAGE_CONTACT "${MODELDB_DEFAULT_CONTACT}" CACHE STRING "Maintainer field of the Debian packages")
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)

# copyright in Debian's machine-readable form, its licence text taken from LICENSE.
file(READ ${modeldb_SOURCE_DIR}/LICENSE MODELDB_LICENSE)
string(REGEX REPLACE "^MIT License\n\n" "" MODELDB_LICENSE "${MODELDB_LICENSE}")
string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)" _ "${MODELDB_LICENSE}")
set(MODELDB_COPYRIGHT_HOLDER "${CMAKE_MATCH_1}")
string(REGEX REPLACE "Copyright \\(c\\) [^\n]*\n\n" "" MODELDB_LICENSE "${MODELDB_LICENSE}")
string(STRIP "${MODELDB_LICENSE}" MODELDB_LICENSE)
string(REPLACE "\n\n" "\n.\n" MODELDB_LICENSE "${MODELDB_LICENSE}")
string(REPLACE "\n" "\n " MODELDB_LICENSE "${MODELDB_LICENSE}")
set(MODELDB_DEBIAN_DIR ${PROJECT_BINARY_DIR}/debian)
file(WRITE ${MODELDB_DEBIAN_DIR}/copyright
  "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
  "Upstream-Name: modeldb\n"
  "\n"
  "Files: *\n"
  "Copyright: ${MODELDB_COPYRIGHT_HOLDER}\n"
  "License: Expat\n"
  " ${MODELDB_LICENSE}\n")
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in ${MODELDB_DEBIAN_DIR}/changelog @ONLY)
add_custom_command(OUTPUT ${MODELDB_DEBIAN_DIR}/changelog.Debian.gz
  COMMAND sh -c "gzip -9n <\"$1\" >\"$2\"" sh ${MODELDB_DEBIAN_DIR}/changelog ${MODELDB_DEBIAN_DIR}/changelog.Debian.gz
  DEPENDS ${MODELDB_DEBIAN_DIR}/changelog VERBATIM)
add_custom_target(modeldb_debian_changelog ALL DEPENDS ${MODELDB_DEBIAN_DIR}/changelog.Debian.gz)
foreach(component tools dev)
  string(TOUPPER ${component} upper)
  install(FILES ${MODELDB_DEBIAN_DIR}/copyright ${MODELDB_DEBIAN_DIR}/changelog.Debian.gz
    DESTINATION ${MODELDB_${upper}_DOCDIR} COMPONENT ${component})
endforeach()

set(CPACK_PACKAGE_NAME modeldb)
set(CPACK_PACKAGE_VENDOR "the modeldb authors")
set(CPACK_PACKAGE_CONTACT "${MODELDB_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL tools dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE modeldb)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ${MODELDB_TOOLS_PACKAGE})
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION graphics)
string(REPLACE ";" ", " MODELDB_PROGRAM_LIST "${MODELDB_PROGRAMS}")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
  "command-line tools for OpenFlight 3-D databases\n"
  "Programs that inspect, repair and convert OpenFlight database files, which\n"
  "are often large, old or damaged, each described in its manual page:\n"
  "${MODELDB_PROGRAM_LIST}.")
string(JOIN "" CPACK_COMPONENT_TOOLS_DESCRIPTION ${CPACK_COMPONENT_TOOLS_DESCRIPTION})

set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${MODELDB_DEV_PACKAGE})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DESCRIPTION
  "OpenFlight 3-D database record library (development files)\n"
  "modeldb reads OpenFlight database files into a tree of records, walks the\n"
  "tree with the attribute state that OpenFlight records inherit, and writes it\n"
  "back byte for byte.\n"
  ".\n"
  "This package holds the static library, its headers, its CMake package and\n"
  "its pkg-config file, for C++20 programs.")
string(JOIN "" CPACK_COMPONENT_DEV_DESCRIPTION ${CPACK_COMPONENT_DEV_DESCRIPTION})

# The programs' run-time libraries, as dpkg-shlibdeps finds them (it comes with dpkg-dev);
# without it, the libraries every g++ program needs and those scenepress links (GLU's
# tessellator and libpng, for its glTF output).
find_program(MODELDB_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(MODELDB_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_TOOLS_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1, libglu1-mesa | libglu1, libpng16-16")
endif()
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build/" "/build-[^/]*/" "/_CPack_Packages/")
include(CPack)
