# Installation and the Debian package: the service and avctl, the systemd
# unit naming the installed binary, the sample configuration (copied to
# config.json by the package only where none exists), the man pages and the
# bash completion. `cmake --build BUILD --target package` makes the .deb; the
# package installs under CMAKE_INSTALL_PREFIX, the prefix the unit names.
include(GNUInstallDirs)

# Installing (and so cpack) takes what is built and builds nothing: the
# package needs only the service and avctl, not the tests and benchmarks.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)

# The service reads its configuration and settings from this fixed folder.
set(QVCLAMAV_CONFIG_DIR /vorn/etc/clamav)

configure_file(packaging/qvclamav.service.in ${CMAKE_CURRENT_BINARY_DIR}/qvclamav.service @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/qvclamav.service DESTINATION lib/systemd/system)
install(FILES packaging/config.json DESTINATION ${QVCLAMAV_CONFIG_DIR}
        RENAME config.json.sample)
install(FILES packaging/man/avctl.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES packaging/man/qvclamav.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES packaging/avctl.bash-completion
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME avctl)

set(maintainer_scripts)
foreach(script postinst prerm postrm)
    configure_file(packaging/debian/${script}.in ${CMAKE_CURRENT_BINARY_DIR}/debian/${script}
                   @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
                   GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    list(APPEND maintainer_scripts ${CMAKE_CURRENT_BINARY_DIR}/debian/${script})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qvclamav)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "qvclamav maintainers <root@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "antivirus service of a storage appliance, driving ClamAV")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
# The libraries from dpkg-shlibdeps where it is installed, else by name.
find_program(QVCLAMAV_DPKG_SHLIBDEPS dpkg-shlibdeps)
set(library_depends)
if(QVCLAMAV_DPKG_SHLIBDEPS)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
    set(library_depends "libqt5core5a, libqt5network5, libsqlite3-0, libcurl4, ")
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "${library_depends}clamav-daemon, clamdscan, clamav-freshclam, adduser, init-system-helpers")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "bash-completion")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${maintainer_scripts})
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

if(BUILD_TESTING)
    add_test(NAME Package.DebContents
             COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/scripts/check-package.sh
                     ${CMAKE_CURRENT_BINARY_DIR} ${CMAKE_INSTALL_PREFIX})
    set_tests_properties(Package.DebContents PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
endif()
