# The Debian packages, made by `cpack` from the install above: brellix (component runtime)
# and brellix-dev (component dev), the programs of brellix stripped. With
# -DBRELLIX_DEBUG_PACKAGE=ON cpack also makes brellix-dbgsym (a .ddeb) with the programs'
# debug information under their build ids, for a developer's own use: CPack writes its
# md5sums with the paths of its staging tree and gives it no changelog and no copyright, so
# it is not a package to hand out, and it is not made by default. Built from a tree configured with
# -DCMAKE_INSTALL_PREFIX=/usr, so that LIBDIR is the multiarch directory and the files are
# where the units and scripts say; cpack refuses any other tree (cpack_checks.cmake).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME brellix)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_PACKAGE_CONTACT "Brellix maintainers <maintainers@brellix.org>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_SOURCE_DIR}/cpack_checks.cmake)
set(CPACK_BRELLIX_CONFIGURED_PREFIX ${CMAKE_INSTALL_PREFIX})

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME brellix)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
option(BRELLIX_DEBUG_PACKAGE "cpack also makes brellix-dbgsym (not lintian-clean)" OFF)
if(BRELLIX_DEBUG_PACKAGE)
  set(CPACK_DEBIAN_RUNTIME_DEBUGINFO_PACKAGE ON)
else()
  set(CPACK_STRIP_FILES ON)
endif()
# adduser makes the system user; deb-systemd-helper and deb-systemd-invoke come from
# init-system-helpers.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "adduser, init-system-helpers (>= 1.52)")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
  ${CMAKE_CURRENT_SOURCE_DIR}/debian/postinst ${CMAKE_CURRENT_SOURCE_DIR}/debian/prerm
  ${CMAKE_CURRENT_SOURCE_DIR}/debian/postrm ${CMAKE_CURRENT_SOURCE_DIR}/debian/conffiles)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "host status service over TCP and System V shared memory
Reporters send named status lines (STATs) to the Brellix server over TCP; the
server keeps the latest line of each in a System V shared-memory segment, the
status table, which the Morventil printer shows at a fixed rate and
stat_exporter publishes to Prometheus.
.
The server runs as a socket-activated systemd service, open to loopback only by
default; brellix-report@.service runs one supervised reporter per instance.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME brellix-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_DESCRIPTION "static library modules of the Brellix status service
Two static libraries with their C++ headers, CMake package (find_package) and
pkg-config files:
 - strprim: nine string and memory primitives (strmov, strend, strxmov,
   strmake, strnmov, strappend, bmove_upp, strstr, strinstr);
 - dovik_update: the record update of an ISAM table engine, which undoes its
   key changes when a key write fails.")
include(CPack)
