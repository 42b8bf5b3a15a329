# Debian package: `cpack --config <build>/CPackConfig.cmake` in a build of the default install path.
# Installs the program, its OPC UA server library and web files (their own install rules), the
# sample configuration as configuration files, and the systemd unit.
get_filename_component(VELMORD_PROGRAM_DIR "${Install_path}" DIRECTORY)
get_filename_component(_program_name "${Install_path}" NAME)
set(_pkg ${CMAKE_CURRENT_LIST_DIR})

# The program goes in under its own name (not as a target), so `--strip` and the package's
# CPACK_STRIP_FILES do not reach it by themselves: strip it here. Its debug symbols stay in the
# build tree; the package carries none.
install(CODE "
  set(_prog \"\$ENV{DESTDIR}${VELMORD_PROGRAM_DIR}/${_program_name}\")
  if(CMAKE_INSTALL_DO_STRIP AND EXISTS \"\${_prog}\")
    execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-unneeded \"\${_prog}\" RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR \"stripping \${_prog} failed\")
    endif()
  endif()
")

# The sample configuration, only where there is none: an installation over a configured site
# keeps the site's files. (The package's own copy is a dpkg conffile: dpkg keeps a changed one.)
foreach(_f config_server.cfg cnf.ini)
  install(CODE "
    if(EXISTS \"\$ENV{DESTDIR}${VELMORD_PROGRAM_DIR}/${_f}\")
      message(STATUS \"Keeping the existing ${VELMORD_PROGRAM_DIR}/${_f}\")
    else()
      file(INSTALL DESTINATION \"${VELMORD_PROGRAM_DIR}\" TYPE FILE
           PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ FILES \"${_pkg}/${_f}\")
    endif()
  ")
endforeach()
install(FILES ${_pkg}/velmord.service DESTINATION /lib/systemd/system)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION share/doc/velmord)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velmord)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "velmord developers <velmord@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "data-acquisition server: meters, ping, SNMP, MQTT and OPC UA sources over OPC UA and HTTP")
set(CPACK_PACKAGE_DESCRIPTION
    "velmord polls Mercury 200 and Milur 307 electricity meters over serial lines and TCP\n\
converters, pings hosts, polls SNMP agents, subscribes to MQTT brokers and mirrors OPC UA\n\
servers. It keeps one table of tags and serves it through its own OPC UA server, a small web\n\
interface, Prometheus metrics and a JSON API. It runs as the systemd service velmord.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# useradd and usermod for the service user.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "passwd")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "systemd")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${_pkg}/conffiles ${_pkg}/postinst ${_pkg}/prerm ${_pkg}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_STRIP_FILES ON)
include(CPack)
