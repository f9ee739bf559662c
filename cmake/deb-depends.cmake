# The package's dependency on libc, from the binary alone: the newest glibc
# symbol version it needs, as libc6's symbols file maps each version node
# GLIBC_x.y to libc6 (>= x.y). Gives what dpkg-shlibdeps gives, without
# the target's libc in the dpkg database, which a cross build lacks.
#
#   cmake -DREADELF=readelf -DBINARY=build/pelluxd -P cmake/deb-depends.cmake
#
# Fails unless libc (and its loader) is the only library needed.

function(pelluxd_libc_depends readelf binary out)
  execute_process(COMMAND ${readelf} --wide --dynamic "${binary}"
    OUTPUT_VARIABLE dynamic RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${readelf} --dynamic ${binary} failed")
  endif()
  string(REGEX MATCHALL "Shared library: \\[[^]]*\\]" needed "${dynamic}")
  if(NOT needed)
    message(FATAL_ERROR "${binary}: no shared library needed; a static binary depends on nothing")
  endif()
  foreach(entry IN LISTS needed)
    if(NOT entry MATCHES "\\[(libc\\.so\\.6|ld-linux[-a-z0-9_.]*\\.so\\.[0-9]+)\\]")
      message(FATAL_ERROR "${binary}: needs ${entry}, not only libc")
    endif()
  endforeach()

  execute_process(COMMAND ${readelf} --wide --version-info "${binary}"
    OUTPUT_VARIABLE versions RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${readelf} --version-info ${binary} failed")
  endif()
  string(REGEX MATCHALL "Name: GLIBC_[A-Z0-9_.]+" nodes "${versions}")
  set(newest 0)
  foreach(node IN LISTS nodes)
    string(REPLACE "Name: " "" node "${node}")
    if(node MATCHES "^GLIBC_([0-9]+(\\.[0-9]+)+)$")
      set(version ${CMAKE_MATCH_1})
    elseif(node STREQUAL "GLIBC_ABI_DT_RELR")
      # Packed relative relocations: glibc 2.36 on, in libc6's symbols file too.
      set(version 2.36)
    else()
      message(FATAL_ERROR "${binary}: needs ${node}, which no released libc6 version promises")
    endif()
    if(version VERSION_GREATER newest)
      set(newest ${version})
    endif()
  endforeach()
  if(newest STREQUAL "0")
    message(FATAL_ERROR "${binary}: no glibc symbol version found")
  endif()
  set(${out} "libc6 (>= ${newest})" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  pelluxd_libc_depends("${READELF}" "${BINARY}" depends)
  message("${depends}")
endif()
