# The Debian package: `cpack -G DEB` in a build tree (scripts/package-check.sh does it all).
# The service in /usr/sbin with belvane(8), its compose wrapper in /usr/lib/belvane/bin,
# belvanectl in /usr/bin with its bash completion and manual page, the systemd unit, the README
# and the docs pages, the copyright file and changelog, the Prometheus alert rules. The package
# carries the build-time settings of the tree it is made from.

if(TARGET belvane)
  install(TARGETS belvane RUNTIME DESTINATION sbin)
else()
  message(STATUS "packaging: no belvane target yet, the package will lack the service")
endif()
if(TARGET belvanectl)
  install(TARGETS belvanectl RUNTIME DESTINATION bin)
  install(FILES ${BELVANECTL_COMPLETION} DESTINATION share/bash-completion/completions
          RENAME belvanectl)
  install(FILES ${BELVANECTL_MAN} DESTINATION share/man/man1)
endif()
# Debian 12 keeps packaged units in /lib/systemd/system.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/belvane.service DESTINATION /lib/systemd/system)
# The compose wrapper the unit puts first on the service's PATH, apart from the user's.
install(PROGRAMS ${CMAKE_CURRENT_LIST_DIR}/docker-compose DESTINATION lib/belvane/bin)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION share/doc/belvane)
# Beside the README as in the source tree, so its links hold; the alerts' runbook_url names
# docs/operating.md there.
install(FILES ${PROJECT_SOURCE_DIR}/docs/operating.md ${PROJECT_SOURCE_DIR}/docs/design.md
              ${PROJECT_SOURCE_DIR}/docs/testing.md ${PROJECT_SOURCE_DIR}/docs/benchmarks.md
              ${PROJECT_SOURCE_DIR}/docs/openapi.yaml
        DESTINATION share/doc/belvane/docs)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/prometheus/belvane.rules.yml DESTINATION share/belvane)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME belvane)
# The project version, with the settings suffix of a build that is not the default one.
set(CPACK_PACKAGE_VERSION ${BELVANE_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "control service for a self-contained server image")
# Debian wraps the extended description at 80 columns, its leading space included.
set(CPACK_PACKAGE_DESCRIPTION
    "Brings the host's container stacks (proxy, database, quorbin) into\n\
service at start and serves a small HTTP/JSON control API on port 8088:\n\
health, blue/green update of the application, task polling, support SSH\n\
access. Includes the belvanectl client.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Shared-library dependencies come from dpkg-shlibdeps; the programs it drives from here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The engine, the `docker` command the readiness check runs (docker-ce ships it apart), compose.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "docker.io | docker-ce, docker.io | docker-ce-cli, docker-compose")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/debian/postinst
    ${CMAKE_CURRENT_LIST_DIR}/debian/prerm
    ${CMAKE_CURRENT_LIST_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)

# The maintainer, copyright, changelog and belvane(8).
include(${CMAKE_CURRENT_LIST_DIR}/debian.cmake)
include(CPack)
