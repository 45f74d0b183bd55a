# The Debian package of the service (and of rootplant where the build has it), made by CPack's DEB
# generator: `bash tools/package.sh` builds it into build/package/. Everything lands under
# /opt/OrvixSolutions/Quillon/; the maintainer scripts beside this file install the systemd unit
# through `quillon i` and remove it through `quillon u`.

# The release's version is kept in VERSION at the top of the tree, for the Debian package and the
# Windows installer alike; -DQUILLON_PACKAGE_VERSION=... overrides it for one build folder.
set(QUILLON_PACKAGE_VERSION "" CACHE STRING "Version of the packages (empty: the one in VERSION)")
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/VERSION)
if(QUILLON_PACKAGE_VERSION STREQUAL "")
  file(STRINGS ${CMAKE_SOURCE_DIR}/VERSION QUILLON_RELEASE_VERSION LIMIT_COUNT 1)
else()
  set(QUILLON_RELEASE_VERSION "${QUILLON_PACKAGE_VERSION}")
endif()
set(QUILLON_PACKAGE_DIR "opt/OrvixSolutions/Quillon")
set(QUILLON_PACKAGE_DOC_DIR "usr/share/doc/quillon")
set(packaging_out "${CMAKE_BINARY_DIR}/packaging")

# A plain `cmake --install` lays out the same tree as the package. Installing (and so cpack) does
# not build everything first: tools/package.sh builds what the package holds.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX "/" CACHE PATH "Install prefix" FORCE)
endif()
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

configure_file(${CMAKE_CURRENT_LIST_DIR}/quillon.ini.in ${packaging_out}/quillon.ini @ONLY)
add_custom_command(
  OUTPUT ${packaging_out}/changelog.gz
  COMMAND gzip -9nc ${CMAKE_CURRENT_LIST_DIR}/changelog > ${packaging_out}/changelog.gz
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/changelog
  VERBATIM)
add_custom_target(quillon_package_files ALL DEPENDS ${packaging_out}/changelog.gz)

install(TARGETS quillon RUNTIME DESTINATION ${QUILLON_PACKAGE_DIR})
# rootplant goes in beside it when the build has it, wherever its folder is added.
function(quillon_package_rootplant)
  if(TARGET rootplant)
    install(TARGETS rootplant RUNTIME DESTINATION ${QUILLON_PACKAGE_DIR})
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL quillon_package_rootplant)
# The settings may hold the pipe pass phrase: root's alone.
install(FILES ${packaging_out}/quillon.ini DESTINATION ${QUILLON_PACKAGE_DIR}
        PERMISSIONS OWNER_READ OWNER_WRITE)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright ${packaging_out}/changelog.gz
        DESTINATION ${QUILLON_PACKAGE_DOC_DIR})
install(FILES ${CMAKE_CURRENT_LIST_DIR}/lintian-overrides DESTINATION usr/share/lintian/overrides
        RENAME quillon)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillon)
set(CPACK_PACKAGE_VERSION ${QUILLON_RELEASE_VERSION})
set(CPACK_PACKAGE_VENDOR "Orvix Solutions")
set(CPACK_PACKAGE_CONTACT "Orvix Solutions <support@orvixsolutions.example>")
set(CPACK_PACKAGING_INSTALL_PREFIX "/")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "local WebSocket bridge from web pages to desktop security products")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Quillon is a service on 127.0.0.1 that lets pages of banks and public
offices drive the signing, key and document products installed on the
desktop: it checks the page's origin, starts the product's agent program
in the user's desktop session and relays the page's JSON requests to it
over an enciphered local pipe.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# rootplant i, run by postinst, adds the authority through update-ca-certificates.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ca-certificates")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS systemd)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/postinst ${CMAKE_CURRENT_LIST_DIR}/prerm ${CMAKE_CURRENT_LIST_DIR}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
