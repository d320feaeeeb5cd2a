# Install rules and the Debian package (included by the top CMakeLists.txt).
#
# `make install` lays out PREFIX (default /usr/local); the package installs
# the same files under /usr. The unit names absolute paths, so it is made
# when the files are installed, from the prefix of that install.

include(GNUInstallDirs)

set(QUARVEL_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
    "Where the systemd unit goes, relative to the install prefix")
set(QUARVEL_SHARE_SUBDIR "${CMAKE_INSTALL_DATADIR}/quarvel-agent")
set(QUARVEL_DOC_SUBDIR "${CMAKE_INSTALL_DATADIR}/doc/quarvel-agent")

install(TARGETS quarvel-agent RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# Build name kept for the tests and the docs; installed under the product's name.
install(PROGRAMS $<TARGET_FILE:device-simulator> DESTINATION ${CMAKE_INSTALL_BINDIR}
        RENAME quarvel-device-simulator)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/app/ DESTINATION ${QUARVEL_SHARE_SUBDIR}/app)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${QUARVEL_DOC_SUBDIR})

# At install time CMAKE_INSTALL_PREFIX is the prefix of that install (the
# package's /usr under cpack), which is what the unit has to name. Each
# install makes its own copy, so that installs running at once (the tests)
# do not share one.
set(QUARVEL_UNIT_TEMPLATE "${PROJECT_SOURCE_DIR}/packaging/quarvel-agent.service.in")
install(CODE "
    set(QUARVEL_BIN_DIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    set(QUARVEL_SHARE_DIR \"\${CMAKE_INSTALL_PREFIX}/${QUARVEL_SHARE_SUBDIR}\")
    set(QUARVEL_DOC_DIR \"\${CMAKE_INSTALL_PREFIX}/${QUARVEL_DOC_SUBDIR}\")
    string(SHA1 installKey \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
    set(unitFile \"${PROJECT_BINARY_DIR}/unit/\${installKey}/quarvel-agent.service\")
    configure_file(\"${QUARVEL_UNIT_TEMPLATE}\" \"\${unitFile}\" @ONLY)
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${QUARVEL_SYSTEMD_UNIT_DIR}\"
         TYPE FILE FILES \"\${unitFile}\")
")

# ---------------------------------------------------------------- package

execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE QUARVEL_DEB_ARCH
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT QUARVEL_DEB_ARCH)
    set(QUARVEL_DEB_ARCH amd64)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quarvel-agent)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Quarvel")
set(CPACK_PACKAGE_CONTACT "Quarvel Emulator Agent maintainers <quarvel-agent@localhost>"
    CACHE STRING "Maintainer field of the package")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "local HTTP service giving a browser application the serial ports")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "A tiny service that lets a browser application use the machine's serial
ports. It listens on 127.0.0.1:8886 only, serves the browser application
shipped in /usr/share/quarvel-agent/app and answers an HTTP API under
/serial (list, open, read, write, modem lines, close). It runs under systemd
as quarvel-agent.service, without root, in the dialout group.")
set(CPACK_DEBIAN_PACKAGE_SECTION comm)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${QUARVEL_DEB_ARCH})
set(CPACK_DEBIAN_FILE_NAME "quarvel-agent_${PROJECT_VERSION}_${QUARVEL_DEB_ARCH}.deb")
# Depends from the libraries the binaries link (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${PROJECT_SOURCE_DIR}/packaging/postinst;${PROJECT_SOURCE_DIR}/packaging/prerm;${PROJECT_SOURCE_DIR}/packaging/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Install with DESTDIR into the staging folder, so the install rules see the
# package's own prefix rather than a path inside the staging folder.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
