# The General MIDI bank made from gm/GM.bank.txt, the man pages, and the installation
# (programs, man pages, shared files, the documents and examples) with its Debian package.

set(GM_BANK_SOURCE ${CMAKE_SOURCE_DIR}/gm/GM.bank.txt)
set(GM_BANK ${CMAKE_BINARY_DIR}/share/GM.BNK)
add_custom_command(OUTPUT ${GM_BANK}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/share
    COMMAND ringtool mkbank ${GM_BANK_SOURCE} ${GM_BANK}
    DEPENDS ringtool ${GM_BANK_SOURCE}
    COMMENT "Making the General MIDI bank")
add_custom_target(gm_bank ALL DEPENDS ${GM_BANK})

# ---- man pages ----
include(GNUInstallDirs)
set(MAN_PAGES ${CMAKE_BINARY_DIR}/man/ringtool.1 ${CMAKE_BINARY_DIR}/man/bellring.1)
add_custom_command(OUTPUT ${MAN_PAGES}
    COMMAND ${CMAKE_COMMAND} -DRINGTOOL=$<TARGET_FILE:ringtool>
        -DTEMPLATES=${CMAKE_SOURCE_DIR}/docs/man -DOUT=${CMAKE_BINARY_DIR}/man
        -P ${CMAKE_SOURCE_DIR}/cmake/man.cmake
    DEPENDS ringtool ${CMAKE_SOURCE_DIR}/cmake/man.cmake
        ${CMAKE_SOURCE_DIR}/docs/man/ringtool.1.in ${CMAKE_SOURCE_DIR}/docs/man/bellring.1.in
    COMMENT "Making the man pages")
add_custom_target(man_pages ALL DEPENDS ${MAN_PAGES})

# ---- installation: cmake --install BUILD [--prefix P], DESTDIR honoured ----
install(TARGETS bellring ringtool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${DEMO_OUTPUTS} ${GM_BANK} ${GM_BANK_SOURCE}
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bellring)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/docs/text-formats.md
    ${CMAKE_SOURCE_DIR}/docs/console-protocol.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
# A commented BELLRING.CFG and example drop files, for a door folder made by hand
# (ringtool setup makes one).
install(FILES ${CMAKE_SOURCE_DIR}/docs/examples/BELLRING.CFG
    ${CMAKE_SOURCE_DIR}/docs/examples/DORINFO1.DEF ${CMAKE_SOURCE_DIR}/docs/examples/DOOR32.SYS
    ${CMAKE_SOURCE_DIR}/docs/examples/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# ---- the Debian package: cpack -G DEB in the build folder ----
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME bellring)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "BELLRING sysops <sysop@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "sysop pager door for BBSes, with an FM page tune")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION comm)
# The dependencies are the shared libraries the programs link, as dpkg-shlibdeps finds them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)

if(TARGET install_test)
    target_compile_definitions(install_test PRIVATE CMAKE_COMMAND_EXE="${CMAKE_COMMAND}"
        CPACK_EXE="${CMAKE_CPACK_COMMAND}")
    add_dependencies(install_test gm_bank man_pages demo)
endif()

# ---- the browser console's page (ringtool console --web finds it beside bin/) ----
file(GLOB WEB_PAGE_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/sysop/web/web/*)
install(FILES ${WEB_PAGE_FILES} DESTINATION ${CMAKE_INSTALL_DATADIR}/bellring/web)
