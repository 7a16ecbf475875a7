# Installation and the Debian package: the service and avctl, the systemd
# unit naming the installed binary, the sample configuration (copied to
# config.json by the package only where none exists), the man pages, the bash
# completion, and the package's changelog, copyright file and lintian
# overrides. `cmake --build BUILD --target package` makes the .deb. The package
# installs under /usr whatever CMAKE_INSTALL_PREFIX the build folder has;
# `make install` (or `cmake --install --prefix P`) installs under that prefix,
# and the unit names the binary under the prefix it is installed to.
include(GNUInstallDirs)

# Installing (and so cpack) takes what is built and builds nothing: the
# package needs only the service and avctl, not the tests and benchmarks.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)

# The service reads its configuration and settings from this fixed folder.
set(QVCLAMAV_CONFIG_DIR /vorn/etc/clamav)

# The unit is made when it is installed, not when the build is configured:
# cpack installs with CMAKE_INSTALL_PREFIX set to /usr (and DESTDIR to its
# staging folder), `make install` with the build folder's prefix, so ExecStart
# names the binary where that installation puts it. It is configured in a
# folder of that destination's own, so a cpack and a `make install` at once do
# not share a file, and removed once installed.
set(install_unit [[
    if(IS_ABSOLUTE "@CMAKE_INSTALL_BINDIR@")
        set(CMAKE_INSTALL_FULL_BINDIR "@CMAKE_INSTALL_BINDIR@")
    else()
        set(CMAKE_INSTALL_FULL_BINDIR "${CMAKE_INSTALL_PREFIX}/@CMAKE_INSTALL_BINDIR@")
    endif()
    set(QVCLAMAV_CONFIG_DIR "@QVCLAMAV_CONFIG_DIR@")
    string(MD5 qvclamav_dest "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
    set(qvclamav_unit_dir "@CMAKE_CURRENT_BINARY_DIR@/unit-${qvclamav_dest}")
    configure_file("@CMAKE_CURRENT_SOURCE_DIR@/packaging/qvclamav.service.in"
                   "${qvclamav_unit_dir}/qvclamav.service" @ONLY)
    file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system" TYPE FILE
         FILES "${qvclamav_unit_dir}/qvclamav.service")
    file(REMOVE_RECURSE "${qvclamav_unit_dir}")
]])
string(CONFIGURE "${install_unit}" install_unit @ONLY)
install(CODE "${install_unit}")
install(FILES packaging/config.json DESTINATION ${QVCLAMAV_CONFIG_DIR}
        RENAME config.json.sample)

# Debian's policy wants manual pages and the changelog compressed; -n leaves
# the name and time out of the gzip header so that the same sources give the
# same package. The files are made with the service and avctl, the targets the
# package is built from (installing builds nothing).
set(doc_sources packaging/man/avctl.1 packaging/man/qvclamav.8 packaging/changelog)
set(doc_outputs man/avctl.1.gz man/qvclamav.8.gz changelog.Debian.gz)
set(doc_files)
foreach(source output IN ZIP_LISTS doc_sources doc_outputs)
    set(output ${CMAKE_CURRENT_BINARY_DIR}/packaging/${output})
    get_filename_component(output_dir ${output} DIRECTORY)
    add_custom_command(OUTPUT ${output}
                       COMMAND ${CMAKE_COMMAND} -E make_directory ${output_dir}
                       COMMAND gzip -9nc ${CMAKE_CURRENT_SOURCE_DIR}/${source} > ${output}
                       DEPENDS ${source} VERBATIM)
    list(APPEND doc_files ${output})
endforeach()
add_custom_target(qvclamav_package_docs DEPENDS ${doc_files})
add_dependencies(qvclamav qvclamav_package_docs)
add_dependencies(avctl qvclamav_package_docs)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/packaging/man/avctl.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/packaging/man/qvclamav.8.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.Debian.gz packaging/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES packaging/avctl.bash-completion
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME avctl)
install(FILES packaging/qvclamav.lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME qvclamav)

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
# A team address, not a person's: builders of their own packages set theirs.
set(QVCLAMAV_PACKAGE_MAINTAINER "qvclamav maintainers <qvclamav@vorn.invalid>"
    CACHE STRING "Maintainer field of the Debian package (Name <address>)")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QVCLAMAV_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_CONTACT "${QVCLAMAV_PACKAGE_MAINTAINER}")
# The package's version is PROJECT_VERSION-1, as the latest entry of
# packaging/changelog says (scripts/check-package.sh compares the two); the
# revision makes it a Debian package of the project, whose changelog is
# changelog.Debian.gz.
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "antivirus service of a storage appliance, driving ClamAV")
set(CPACK_PACKAGE_DESCRIPTION_FILE ${CMAKE_CURRENT_SOURCE_DIR}/packaging/description)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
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
# init-system-helpers (deb-systemd-helper, deb-systemd-invoke in the
# maintainer scripts) is essential in Debian 12, so it is always there and
# not named; adduser (addgroup) is not.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "${library_depends}clamav-daemon, clamdscan, clamav-freshclam, adduser")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "bash-completion")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${maintainer_scripts})
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

if(BUILD_TESTING)
    add_test(NAME Package.DebContents
             COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/scripts/check-package.sh
                     ${CMAKE_CURRENT_BINARY_DIR} ${CPACK_PACKAGING_INSTALL_PREFIX})
    set_tests_properties(Package.DebContents PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
endif()
