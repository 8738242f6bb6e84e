# Install rules and the Debian package: every program and tool into bin/, the sound kit's
# driver files and the sample profile into share/dostools/, the manual pages (man/) and
# the documentation into share/doc/dostools/. `cpack -G DEB` in a build tree makes the
# package; its dependencies come from the shared libraries the programs use.
foreach(program ${DOSTOOLS_PROGRAMS})
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

# The programs find this folder from their own: <bin>/../share/dostools.
install(FILES ${PROJECT_SOURCE_DIR}/platform/krodet.386 ${PROJECT_SOURCE_DIR}/platform/krodrv.386
              ${PROJECT_SOURCE_DIR}/netdemo/vanrel.ini
        DESTINATION ${CMAKE_INSTALL_DATADIR}/dostools)

# Documentation, with the copyright file and the change log a Debian package carries
# (the change log compressed without a name or time stamp, so that builds are the same).
configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/packaging/changelog.gz
  COMMAND gzip -9n -f -k ${CMAKE_BINARY_DIR}/packaging/changelog
  DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog VERBATIM)
add_custom_target(package_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${CMAKE_CURRENT_LIST_DIR}/copyright
              ${CMAKE_BINARY_DIR}/packaging/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/platform/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR}
        RENAME README.platform.md)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME dostools)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "DOS studio tools team <dostools@example.org>")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "racing-game studio tools: sound libraries, animations, network tests")
# The long description, without the summary line, which CPack puts first.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"A 1990s racing-game studio's DOS tool set on Linux, faithful to the originals:
tavrix builds and plays SFX sound libraries, vidorn plays PVS animations,
testbed and zelnet test network sessions over IPX or NetBIOS carried on UDP,
and netdemo trades text messages between stations. Tools of the port: pvsenc
and pvsdemo make PVS animations, pvsexport turns them into PNG files or video
frames, and netprobe checks a network before a session.")
include(CPack)
