# SPDX-License-Identifier: GPL-3.0-or-later
# The Debian package of tinyburn and tinysim: `cpack -G DEB` in a build tree, or scripts/package.sh.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tinyburn)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "tinyburn developers <tinyburn@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "flash programmer for the ATtiny13 and ATtiny2313 on a serial bit-bang adapter")
# The long description as dpkg shows it: lines of at most 80 columns, paragraphs apart.
set(CPACK_PACKAGE_DESCRIPTION [[
tinyburn reads, verifies, erases and burns the flash of an ATtiny13 or
ATtiny2313 and writes its fuse bytes and lock bits, through a simple
adapter on a serial port that turns every byte it receives into line
levels towards the chip. It speaks the chip's low-voltage serial (ISP)
protocol and, for the ATtiny13, the high-voltage serial protocol.

The package also holds tinysim, a simulator of the adapter and both chips
on a pseudo-terminal, for trying tinyburn without hardware.]])
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Release binaries carry no debug sections into the package.
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/CompressDocs.cmake)

# tinyburn_<version>_<architecture>.deb; the architecture is what dpkg says this machine builds.
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# dpkg-shlibdeps derives Depends from the libraries the programs are linked with.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

include(CPack)

# The package test builds this tree's package and unpacks it into a scratch root.
if(TINYBURN_TESTS)
  add_test(NAME Package.DebianPackage
           COMMAND ${PROJECT_SOURCE_DIR}/tests/package_test.sh ${PROJECT_BINARY_DIR}
                   ${PROJECT_SOURCE_DIR} ${PROJECT_VERSION})
  set_tests_properties(Package.DebianPackage PROPERTIES LABELS package)
endif()
