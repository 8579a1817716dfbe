# Read by cpack before it builds the packages: refuses, loudly, what would give a wrong
# package quietly. Without dpkg-shlibdeps (dpkg-dev) the Depends field would lack the
# programs' libraries; without `file` no binary would be found to scan or strip. The tools
# are looked for in PATH, where a shell finds them too.
if(CPACK_GENERATOR STREQUAL "DEB")
  foreach(tool dpkg-shlibdeps file objcopy)
    find_program(found_${tool} ${tool} NO_CMAKE_SYSTEM_PATH)
    if(NOT found_${tool})
      message(FATAL_ERROR "cpack: ${tool} not found; `scripts/deps.sh --package` installs "
        "what the Debian packages need")
    endif()
  endforeach()
  if(NOT CPACK_BRELLIX_CONFIGURED_PREFIX STREQUAL "/usr")
    message(FATAL_ERROR "cpack: this tree is configured for ${CPACK_BRELLIX_CONFIGURED_PREFIX}; "
      "the Debian packages are made from a tree configured with -DCMAKE_INSTALL_PREFIX=/usr")
  endif()
endif()
