# Run by `cmake --install` (and cpack): installs the systemd units, the default file, the
# rights file's example and the reporter example, with the directories of the prefix being installed to, which need not be
# the configured one. Input: BRELLIX_SOURCE_DIR, BRELLIX_STAGE_DIR and the directories
# relative to the prefix as GNUInstallDirs gave them (BRELLIX_SBINDIR, BRELLIX_LIBEXECDIR,
# BRELLIX_SYSCONFDIR); CMAKE_INSTALL_PREFIX is the prefix of this install.

# absolute(VAR DIR): DIR under the install prefix, unless it is absolute already. The
# configuration directory of the prefixes / and /usr is /etc, as GNUInstallDirs has it.
function(absolute var dir)
  if(IS_ABSOLUTE "${dir}")
    set(${var} "${dir}" PARENT_SCOPE)
  elseif(dir STREQUAL "etc" AND CMAKE_INSTALL_PREFIX MATCHES "^/(usr/?)?$")
    set(${var} "/etc" PARENT_SCOPE)
  else()
    string(REGEX REPLACE "/$" "" prefix "${CMAKE_INSTALL_PREFIX}")
    set(${var} "${prefix}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

absolute(SBINDIR "${BRELLIX_SBINDIR}")
absolute(LIBEXECDIR "${BRELLIX_LIBEXECDIR}")
absolute(SYSCONFDIR "${BRELLIX_SYSCONFDIR}")
absolute(UNITDIR "lib/systemd/system")

set(units ${BRELLIX_SOURCE_DIR}/contrib/systemd)
file(REMOVE_RECURSE "${BRELLIX_STAGE_DIR}")
# The templates are UNIT.in; the finished units are configured with this install's paths.
foreach(unit brellix.socket brellix.service brellix-report@.service)
  configure_file("${units}/${unit}.in" "${BRELLIX_STAGE_DIR}/${unit}" @ONLY)
endforeach()
file(INSTALL "${BRELLIX_STAGE_DIR}/brellix.socket" "${BRELLIX_STAGE_DIR}/brellix.service"
  "${BRELLIX_STAGE_DIR}/brellix-report@.service" DESTINATION "${UNITDIR}" FILE_PERMISSIONS
  OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(INSTALL "${units}/default" DESTINATION "${SYSCONFDIR}/default" RENAME brellix
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# The rights file's example, never read: the rights are on only where a file named allow is.
file(INSTALL "${units}/allow.example" DESTINATION "${SYSCONFDIR}/brellix"
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(INSTALL "${units}/report-example.conf" DESTINATION "${SYSCONFDIR}/brellix/report"
  RENAME example.conf FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
