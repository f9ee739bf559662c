# Install-time half of the install layout, included by cmake_install.cmake.
# The prefix is only final here (cmake --install --prefix), and the systemd
# unit and the init script must name the installed binary and settings file.

# Where a relative GNUInstallDirs directory lands under the final prefix.
function(_pelluxd_full_dir out dir)
  if(IS_ABSOLUTE "${dir}")
    set(full "${dir}")
  elseif(CMAKE_INSTALL_PREFIX STREQUAL "/")
    set(full "/${dir}")
  else()
    set(full "${CMAKE_INSTALL_PREFIX}/${dir}")
  endif()
  set(${out} "${full}" PARENT_SCOPE)
endfunction()

# GNUInstallDirs' own rule: the /usr and / prefixes keep settings in /etc.
function(_pelluxd_sysconf_dir out dir)
  if(IS_ABSOLUTE "${dir}")
    set(full "${dir}")
  elseif(CMAKE_INSTALL_PREFIX MATCHES "^/(usr/?)?$")
    set(full "/${dir}")
  elseif(CMAKE_INSTALL_PREFIX MATCHES "^/opt/(.*)")
    set(full "/${dir}/opt/${CMAKE_MATCH_1}")
  else()
    set(full "${CMAKE_INSTALL_PREFIX}/${dir}")
  endif()
  set(${out} "${full}" PARENT_SCOPE)
endfunction()

# Installs SOURCE as KIND: unit, init (the BusyBox script in init.d),
# example (into the documentation), settings (never over an existing one).
# Expects _pelluxd_sbindir, _pelluxd_sysconfdir, _pelluxd_docdir and
# _pelluxd_stage (a scratch directory in the build tree).
function(pelluxd_install_configured source kind)
  _pelluxd_full_dir(sbin "${_pelluxd_sbindir}")
  _pelluxd_sysconf_dir(etc "${_pelluxd_sysconfdir}")
  get_filename_component(name "${source}" NAME)
  set(rename "${name}")
  set(mode OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  if(kind STREQUAL "unit")
    _pelluxd_full_dir(dest "lib/systemd/system")
  elseif(kind STREQUAL "init")
    set(dest "${etc}/init.d")
    list(APPEND mode OWNER_EXECUTE GROUP_EXECUTE WORLD_EXECUTE)
  elseif(kind STREQUAL "example")
    _pelluxd_full_dir(dest "${_pelluxd_docdir}/examples")
  elseif(kind STREQUAL "settings")
    set(dest "${etc}")
    set(rename "pelluxd.env")
    # It holds the consumer secret.
    set(mode OWNER_READ OWNER_WRITE)
    if(EXISTS "$ENV{DESTDIR}${dest}/${rename}")
      message(STATUS "Keeping: $ENV{DESTDIR}${dest}/${rename}")
      return()
    endif()
  else()
    message(FATAL_ERROR "pelluxd_install_configured: unknown kind ${kind}")
  endif()

  file(READ "${source}" text)
  if(NOT kind STREQUAL "settings")
    # Both files name these paths as installed under /usr; a file that no
    # longer does would silently start the wrong binary.
    foreach(path "/usr/sbin/pelluxd" "/etc/pelluxd.env")
      string(FIND "${text}" "${path}" at)
      if(at EQUAL -1)
        message(FATAL_ERROR "${source} no longer names ${path}")
      endif()
    endforeach()
    string(REPLACE "/usr/sbin/pelluxd" "${sbin}/pelluxd" text "${text}")
    string(REPLACE "/etc/pelluxd.env" "${etc}/pelluxd.env" text "${text}")
  endif()
  file(MAKE_DIRECTORY "${_pelluxd_stage}")
  file(WRITE "${_pelluxd_stage}/${rename}" "${text}")
  file(INSTALL "${_pelluxd_stage}/${rename}" DESTINATION "${dest}" PERMISSIONS ${mode})
  # file(INSTALL) lists the file in this function's scope only.
  set(CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_MANIFEST_FILES}" PARENT_SCOPE)
endfunction()
