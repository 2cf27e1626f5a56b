# What `cmake --install` puts in place, and the Debian package made of it (`package` target).
# Every destination is relative, under CMAKE_INSTALL_PREFIX (and DESTDIR): nothing goes to a
# fixed system folder, so an install into a home folder or a staging tree is complete.
include(GNUInstallDirs)
# Documentation goes to the package's own folder, share/doc/quorvel, as Debian has it.
if("$CACHE{CMAKE_INSTALL_DOCDIR}" STREQUAL "")
  set(CMAKE_INSTALL_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/quorvel)
endif()

set(QV_DIST ${CMAKE_SOURCE_DIR}/dist)
set(QV_DIST_OUT ${CMAKE_BINARY_DIR}/dist)
set(QUORVEL_MAINTAINER "Quorvel <quorvel@quorvel.org>" CACHE STRING
    "Maintainer of the Debian package, as Name <address>")

# The desktop entry and the metainfo carry the application id in their names and contents.
configure_file(${QV_DIST}/org.quorvel.Quorvel.desktop.in
               ${QV_DIST_OUT}/${QUORVEL_APP_ID}.desktop @ONLY)
configure_file(${QV_DIST}/org.quorvel.Quorvel.metainfo.xml.in
               ${QV_DIST_OUT}/${QUORVEL_APP_ID}.metainfo.xml @ONLY)

# Manual and changelog are installed compressed, without a time stamp (gzip -n), so that
# two builds of one source give the same package.
find_program(QV_GZIP gzip REQUIRED)
set(_qv_compressed)
foreach(pair "quorvel.1;quorvel.1" "debian/changelog;changelog")
  list(GET pair 0 source)
  list(GET pair 1 name)
  add_custom_command(OUTPUT ${QV_DIST_OUT}/${name}.gz
                     COMMAND ${CMAKE_COMMAND} -E copy ${QV_DIST}/${source} ${QV_DIST_OUT}/${name}
                     COMMAND ${QV_GZIP} -9nf ${QV_DIST_OUT}/${name}
                     DEPENDS ${QV_DIST}/${source} VERBATIM)
  list(APPEND _qv_compressed ${QV_DIST_OUT}/${name}.gz)
endforeach()
add_custom_target(qv_dist_files ALL DEPENDS ${_qv_compressed})

install(TARGETS quorvel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${QV_DIST_OUT}/${QUORVEL_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${QV_DIST_OUT}/${QUORVEL_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
foreach(size 16 24 32 48 64 128 256)
  install(FILES ${QV_DIST}/icons/hicolor/${size}x${size}/apps/org.quorvel.Quorvel.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
          RENAME ${QUORVEL_APP_ID}.png)
endforeach()
install(FILES ${QV_DIST}/icons/hicolor/scalable/apps/org.quorvel.Quorvel.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
        RENAME ${QUORVEL_APP_ID}.svg)
install(FILES ${QV_DIST_OUT}/quorvel.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${QV_DIST}/debian/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The Debian changelog (changelog.gz: the package is native, its version has no Debian
# revision) belongs to the package only: a component of its own, outside the
# default install, that the package adds below.
install(FILES ${QV_DIST_OUT}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR}
        COMPONENT debian EXCLUDE_FROM_ALL)

# --- the Debian package ---------------------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_SOURCE_GENERATOR "")
set(CPACK_PACKAGE_NAME quorvel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Quorvel)
set(CPACK_PACKAGE_CONTACT ${QUORVEL_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "operator's console for a robot's sounds")
set(CPACK_PACKAGE_DESCRIPTION
    "Quorvel is one small window of twelve buttons that drives a robot's sounds:\n"
    "its running noise loops on the left channel while it is powered, and its\n"
    "voice sounds, two built-in recordings or any WAV file, play once on the\n"
    "right. Three preload slots read a file ahead of time and fire it at once.\n"
    "It plays through the desktop's sound server.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # quorvel_<version>_<arch>.deb
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries it links, with their versions, as dpkg-shlibdeps finds them in the binary.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Qt loads its window-system plugins at run time, so no linked library names them; without
# them the program cannot open a window.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins")
# The dialog's font; without it the console takes whichever sans-serif font there is.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-liberation")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
# The default install, then the package's own component into the same tree.
set(CPACK_INSTALL_CMAKE_PROJECTS
    "${CMAKE_BINARY_DIR};${PROJECT_NAME};ALL;/"
    "${CMAKE_BINARY_DIR};${PROJECT_NAME};debian;/")
include(CPack)
