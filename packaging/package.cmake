# Installation (cmake --install) and the Debian package (cpack -G DEB).
#
# Installs the service, its plugins (lib/scanbridge/http.so and metrics.so, installed by
# scanbridge_plugin() in the top CMakeLists.txt), scanbridgectl, linesim, the sample configuration (logs under
# /var/log/scanbridge, photos under /var/lib/scanbridge) as <etc>/scanbridge/config.json and
# as share/scanbridge/config.json (the pristine sample `scanbridgectl new-line` starts
# from), the systemd units scanbridge.service and scanbridge@.service, and the README.
# The package always installs under /usr, /etc and /usr/lib/systemd/system, whichever
# prefix the build was configured with; packaging/install_paths.cmake places the
# configuration and the units for the prefix the installation runs with.

install(TARGETS scanbridge scanbridgectl linesim_cli RUNTIME DESTINATION bin)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/config.json DESTINATION share/scanbridge)
install(CODE "set(scanbridge_source_dir \"${PROJECT_SOURCE_DIR}\")\nset(scanbridge_binary_dir \"${PROJECT_BINARY_DIR}\")")
install(SCRIPT ${PROJECT_SOURCE_DIR}/packaging/install_paths.cmake)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION share/doc/scanbridge)
# The README links into docs/, so the reference pages go beside it.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs DESTINATION share/doc/scanbridge FILES_MATCHING PATTERN "*.md")

# The package version is the version the binaries were built with (buildVersion(): the
# commit's UTC time and short id, see cmake/build_version.cmake), read by cpack from the
# generated header when it packs, so a package always carries the version of its binaries.
set(SCANBRIDGE_PACKAGE_VERSION "" CACHE STRING "Version of the Debian package (empty: that of the commit built)")
set(SCANBRIDGE_BUILD_VERSION_HEADER ${PROJECT_BINARY_DIR}/generated/core_version/core/build_version.h)
configure_file(${PROJECT_SOURCE_DIR}/packaging/package_version.cmake.in ${PROJECT_BINARY_DIR}/packaging/package_version.cmake
               @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/packaging/package_version.cmake)

foreach(script conffiles postinst prerm postrm)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/${script} ${PROJECT_BINARY_DIR}/packaging/${script} COPYONLY)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME scanbridge)
set(CPACK_PACKAGE_CONTACT "scanbridge maintainers <scanbridge@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "conveyor-line barcode reader that reports containers to a WMS")
set(CPACK_PACKAGE_DESCRIPTION
    "Watches a PLC trigger (S7 or Modbus TCP), reads the container's barcode from the PLC or a\n"
    "network barcode scanner, optionally has a network camera photograph it, and reports it to a\n"
    "warehouse management system over HTTP JSON. Includes scanbridgectl (configuration check)\n"
    "and linesim (device simulators).")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
# A Debian package lives under /usr, whatever prefix this build installs to.
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Absolute destinations (/etc/scanbridge) must land in the staging tree, not on this host.
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Beside the libraries dpkg-shlibdeps finds: useradd for the maintainer script, and
# libcurl, which the service opens with dlopen on its first report (src/wms/curl_library.h)
# and dpkg-shlibdeps therefore does not see.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 (>= 7.85.0), passwd")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_BINARY_DIR}/packaging/conffiles ${PROJECT_BINARY_DIR}/packaging/postinst
    ${PROJECT_BINARY_DIR}/packaging/prerm ${PROJECT_BINARY_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
