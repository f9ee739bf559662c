# Run by cpack between the install into its staging tree and the packing
# (CPACK_PRE_BUILD_SCRIPTS): what Debian wants in a package but a plain
# install does not need. Manual pages and the changelog compressed, the
# copyright file, and a changelog entry for the version being packed.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
set(_root "${CPACK_TEMPORARY_DIRECTORY}")
# One package of all the components: cpack stages it in a directory of its own.
if(IS_DIRECTORY "${_root}/ALL_COMPONENTS_IN_ONE")
  set(_root "${_root}/ALL_COMPONENTS_IN_ONE")
endif()
set(_deb "${CPACK_PELLUXD_SOURCE_DIR}/packaging/deb")
set(_doc "${_root}/usr/share/doc/${CPACK_PACKAGE_NAME}")

file(STRINGS "${_deb}/changelog" _top LIMIT_COUNT 1)
if(NOT _top MATCHES "^${CPACK_PACKAGE_NAME} \\(${CPACK_PACKAGE_VERSION}\\) ")
  message(FATAL_ERROR "packaging/deb/changelog: the first entry is not version "
    "${CPACK_PACKAGE_VERSION}: add one (${_top})")
endif()

# file(COPY), not file(INSTALL): cpack has DESTDIR set, and the staging
# tree is already the package's root.
file(COPY "${_deb}/copyright" "${_deb}/changelog" DESTINATION "${_doc}"
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# -n: no name or time stamp inside, so the package is reproducible.
file(GLOB _compress "${_doc}/changelog" "${_root}/usr/share/man/man*/*.[1-9]")
foreach(_file IN LISTS _compress)
  execute_process(COMMAND gzip -9nf "${_file}" RESULT_VARIABLE _status)
  if(NOT _status EQUAL 0)
    message(FATAL_ERROR "gzip ${_file} failed")
  endif()
endforeach()
