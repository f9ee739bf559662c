# Read by cpack (CPACK_PROJECT_CONFIG_FILE) before it installs and packs.
if(CPACK_GENERATOR STREQUAL "DEB" AND CPACK_PELLUXD_COMPUTE_DEPENDS)
  file(READ "${CPACK_PELLUXD_BINARY_PATH_FILE}" _binary)
  include("${CPACK_PELLUXD_SOURCE_DIR}/cmake/deb-depends.cmake")
  pelluxd_libc_depends("${CPACK_PELLUXD_READELF}" "${_binary}" CPACK_DEBIAN_PACKAGE_DEPENDS)
  message(STATUS "pelluxd: Depends: ${CPACK_DEBIAN_PACKAGE_DEPENDS}")
endif()
