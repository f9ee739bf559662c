# Install layout (cmake --install, DESTDIR and the prefix honoured) and the
# Debian packages (cpack -G DEB). Included from the top CMakeLists.txt after
# the pelluxd target and its install rule.
include(GNUInstallDirs)

set(_pkg "${PROJECT_SOURCE_DIR}/packaging")

install(FILES "${_pkg}/pelluxd.8" DESTINATION "${CMAKE_INSTALL_MANDIR}/man8")
install(FILES "${_pkg}/pelluxd.env.example" DESTINATION "${CMAKE_INSTALL_DOCDIR}/examples")

# The unit, the init script and the settings file name installed paths, so
# they are written at install time, when the prefix is final.
function(_pelluxd_install_configured file kind component)
  install(CODE "
    set(_pelluxd_sbindir [[${CMAKE_INSTALL_SBINDIR}]])
    set(_pelluxd_sysconfdir [[${CMAKE_INSTALL_SYSCONFDIR}]])
    set(_pelluxd_docdir [[${CMAKE_INSTALL_DOCDIR}]])
    set(_pelluxd_stage [[${PROJECT_BINARY_DIR}/install-stage/${kind}]])
    include([[${PROJECT_SOURCE_DIR}/cmake/install-config.cmake]])
    pelluxd_install_configured([[${_pkg}/${file}]] ${kind})"
    COMPONENT ${component})
endfunction()
_pelluxd_install_configured(pelluxd.service unit Unspecified)
_pelluxd_install_configured(S90pelluxd example Unspecified)
_pelluxd_install_configured(pelluxd.env.example settings Unspecified)
# BusyBox init runs /etc/init.d/S??*; Debian's init would take it for a
# service of its own, so the package leaves it out (component busybox).
_pelluxd_install_configured(S90pelluxd init busybox)

# Debian packages: `cpack -G DEB` in a native build gives amd64 (or this
# machine's architecture), in the armhf cross build armhf.
find_program(PELLUXD_DPKG_ARCHITECTURE dpkg-architecture)
if(NOT PELLUXD_DPKG_ARCHITECTURE)
  return()
endif()
execute_process(COMMAND ${CMAKE_C_COMPILER} -dumpmachine
  OUTPUT_VARIABLE _triplet OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${PELLUXD_DPKG_ARCHITECTURE} -t ${_triplet} -qDEB_HOST_ARCH
  OUTPUT_VARIABLE _deb_arch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
set(PELLUXD_DEB_ARCH "${_deb_arch}" CACHE STRING "Debian architecture of the package")
set(PELLUXD_DEB_MAINTAINER
  "pelluxd maintainers <maintainers@users.noreply.c-seed-c6608fb4.example>"
  CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pelluxd)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${PELLUXD_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${PELLUXD_DEB_MAINTAINER}")
set(CPACK_PACKAGE_VENDOR "the pelluxd authors")
# BSD 2-Clause (LICENSE); packaging/deb/copyright says it in Debian's
# machine-readable form.
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_RPM_PACKAGE_LICENSE "BSD-2-Clause")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "small HTTP server for a cloud storage client on a device")
# cpack indents these lines and marks the empty one.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"pelluxd serves files from a document root and answers the endpoints that
the browser client of a cloud storage service calls on an embedded device:
the application's consumer key, the stored access pair, the start page, the
device's IPv4 address and an activity log.

It is single-threaded and serves one request per connection, with fixed
buffers and no allocation while serving. The package ships a systemd unit
and a root-only settings file, /etc/pelluxd.env.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${PELLUXD_DEB_ARCH}")
set(CPACK_DEBIAN_PACKAGE_SECTION httpd)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Installed with DESTDIR and the prefix /usr, whatever the build's own
# prefix: the settings file then goes to /etc, as GNUInstallDirs has it.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENTS_ALL Unspecified)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  "${_pkg}/deb/conffiles;${_pkg}/deb/postinst;${_pkg}/deb/prerm;${_pkg}/deb/postrm")
# dpkg-shlibdeps needs the target's libc in the dpkg database, which a cross
# build machine does not have: there the dependency is computed from the
# binary's glibc symbol versions instead (cmake/deb-depends.cmake).
if(CMAKE_CROSSCOMPILING)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
  set(CPACK_PELLUXD_COMPUTE_DEPENDS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_PELLUXD_COMPUTE_DEPENDS OFF)
endif()
# Only CPACK_* variables reach the scripts that cpack runs.
file(GENERATE OUTPUT "${PROJECT_BINARY_DIR}/pelluxd-binary-path.txt" CONTENT "$<TARGET_FILE:pelluxd>")
set(CPACK_PELLUXD_BINARY_PATH_FILE "${PROJECT_BINARY_DIR}/pelluxd-binary-path.txt")
set(CPACK_PELLUXD_READELF "${CMAKE_READELF}")
set(CPACK_PELLUXD_SOURCE_DIR "${PROJECT_SOURCE_DIR}")
set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_SOURCE_DIR}/cmake/deb-config.cmake")
set(CPACK_PRE_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/cmake/deb-prebuild.cmake")
include(CPack)
