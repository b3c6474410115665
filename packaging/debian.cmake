# What Debian asks of a package beyond CPack's own fields: a maintainer who can be written to,
# a machine-readable copyright file (made from LICENSE, so the two cannot differ), a changelog
# and the service's manual page, both gzipped as Debian ships them (-9n: no name or time stamp).
# Included by cpack.cmake once the package version is set.

set(BELVANE_PACKAGE_MAINTAINER "Belvane developers <belvane-dev@belvane.org>" CACHE STRING
    "The package's Maintainer field: NAME <USER@DOMAIN>")
# A domain of one label (localhost, a bare host name) is no address a mail can reach.
if(NOT BELVANE_PACKAGE_MAINTAINER MATCHES
   "^[^<>@\r\n]*[^<>@ \r\n] <[^<>@ \r\n]+@[A-Za-z0-9-]+(\\.[A-Za-z0-9-]+)+>$")
  message(FATAL_ERROR "BELVANE_PACKAGE_MAINTAINER must be NAME <USER@DOMAIN> with a dotted "
                      "domain, not \"${BELVANE_PACKAGE_MAINTAINER}\"")
endif()
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${BELVANE_PACKAGE_MAINTAINER}")

set(deb_out ${PROJECT_BINARY_DIR}/packaging)
set(deb_doc share/doc/${CPACK_PACKAGE_NAME})
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/LICENSE ${CMAKE_CURRENT_LIST_DIR}/debian/changelog)

# Writes FILE with CONTENT only when it changes, so that what is made from it is not remade.
function(belvane_write_if_changed file content)
  file(WRITE ${file}.new "${content}")
  file(COPY_FILE ${file}.new ${file} ONLY_IF_DIFFERENT)
  file(REMOVE ${file}.new)
endfunction()

# debian/copyright (DEP-5): the holders from LICENSE's copyright line, its terms as the text of
# the licence paragraph (continuation lines start with a space, an empty one is " .").
file(READ ${PROJECT_SOURCE_DIR}/LICENSE license)
if(NOT license MATCHES "^MIT License\n\nCopyright \\(c\\) ([^\n]+)\n\n(.*[^\n])\n*$")
  message(FATAL_ERROR "LICENSE must hold the MIT licence: its title, one copyright line, the terms")
endif()
set(holders "${CMAKE_MATCH_1}")
string(REPLACE "\n\n" "\n.\n" terms "${CMAKE_MATCH_2}")
string(REPLACE "\n" "\n " terms "${terms}")
belvane_write_if_changed(${deb_out}/copyright "\
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: ${PROJECT_NAME}

Files: *
Copyright: ${holders}
License: Expat
 ${terms}
")
install(FILES ${deb_out}/copyright DESTINATION ${deb_doc})

# The changelog's latest entry is the project's version: a new version needs its entry. A
# package whose version differs (a build with settings of its own) gets an entry of its own on
# top, dated when the tree was configured (SOURCE_DATE_EPOCH when set).
set(deb_version ${CPACK_PACKAGE_VERSION})
if(CPACK_DEBIAN_PACKAGE_VERSION)
  set(deb_version ${CPACK_DEBIAN_PACKAGE_VERSION})
endif()
if(CPACK_DEBIAN_PACKAGE_RELEASE)
  string(APPEND deb_version "-${CPACK_DEBIAN_PACKAGE_RELEASE}")
endif()
if(CPACK_DEBIAN_PACKAGE_EPOCH)
  set(deb_version "${CPACK_DEBIAN_PACKAGE_EPOCH}:${deb_version}")
endif()
file(READ ${CMAKE_CURRENT_LIST_DIR}/debian/changelog changelog)
if(NOT changelog MATCHES "^${CPACK_PACKAGE_NAME} \\(([^)]+)\\) ")
  message(FATAL_ERROR "packaging/debian/changelog does not start with an entry for the package")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "packaging/debian/changelog: the latest entry is ${CMAKE_MATCH_1}, the "
                      "project version ${PROJECT_VERSION}; add an entry for ${PROJECT_VERSION}")
endif()
if(NOT deb_version STREQUAL PROJECT_VERSION)
  string(TIMESTAMP when "%a, %d %b %Y %H:%M:%S +0000" UTC)
  string(PREPEND changelog "\
${CPACK_PACKAGE_NAME} (${deb_version}) bookworm; urgency=medium

  * Built from ${PROJECT_VERSION} with this build tree's settings.

 -- ${BELVANE_PACKAGE_MAINTAINER}  ${when}

")
endif()
belvane_write_if_changed(${deb_out}/changelog "${changelog}")
# A native package (a version without a Debian revision) names it changelog, any other
# changelog.Debian.
set(changelog_name changelog.Debian.gz)
if(NOT deb_version MATCHES "-")
  set(changelog_name changelog.gz)
endif()

configure_file(${CMAKE_CURRENT_LIST_DIR}/belvane.8 ${deb_out}/belvane.8 @ONLY)

add_custom_command(OUTPUT ${deb_out}/${changelog_name}
  COMMAND gzip -9nc ${deb_out}/changelog > ${deb_out}/${changelog_name}
  DEPENDS ${deb_out}/changelog
  COMMENT "package: changelog")
add_custom_command(OUTPUT ${deb_out}/belvane.8.gz
  COMMAND gzip -9nc ${deb_out}/belvane.8 > ${deb_out}/belvane.8.gz
  DEPENDS ${deb_out}/belvane.8
  COMMENT "package: belvane(8)")
add_custom_target(belvane_package_docs ALL
  DEPENDS ${deb_out}/${changelog_name} ${deb_out}/belvane.8.gz)
install(FILES ${deb_out}/${changelog_name} DESTINATION ${deb_doc})
install(FILES ${deb_out}/belvane.8.gz DESTINATION share/man/man8)
