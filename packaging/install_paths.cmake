# Runs at installation time (cmake --install, and cpack, which installs with the prefix
# /usr whatever the build's prefix). The configuration and the systemd units follow that
# prefix: /usr puts them where a Debian system keeps them (/etc/scanbridge,
# /usr/lib/systemd/system); any other prefix keeps them under it. The units name the
# installed programs, so they are written here, once the prefix is known.
#
# Set by package.cmake before this runs: scanbridge_source_dir, scanbridge_binary_dir.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(SCANBRIDGE_CONFIG_DIR /etc/scanbridge)
else()
  set(SCANBRIDGE_CONFIG_DIR ${CMAKE_INSTALL_PREFIX}/etc/scanbridge)
endif()
set(SCANBRIDGE_BIN_DIR ${CMAKE_INSTALL_PREFIX}/bin)
set(SCANBRIDGE_DOC_DIR ${CMAKE_INSTALL_PREFIX}/share/doc/scanbridge)

file(INSTALL ${scanbridge_source_dir}/packaging/config.json DESTINATION ${SCANBRIDGE_CONFIG_DIR})
set(units ${scanbridge_binary_dir}/packaging/units)
file(REMOVE_RECURSE ${units})
foreach(unit scanbridge.service scanbridge@.service)
  configure_file(${scanbridge_source_dir}/packaging/${unit}.in ${units}/${unit} @ONLY)
endforeach()
file(INSTALL ${units}/scanbridge.service ${units}/scanbridge@.service
     DESTINATION ${CMAKE_INSTALL_PREFIX}/lib/systemd/system)
