# The sysop's own tunes: the text forms of songs and banks (tools/score), the MIDI file
# reader (tools/midi) and the MIDI import (tools/import) as one library; the General MIDI
# bank made from gm/GM.bank.txt; and the installation (programs, man pages, shared files)
# with its Debian package.

# The bank's text goes into the programs, so that `ringtool import` can write the bank.
set(GM_BANK_SOURCE ${CMAKE_SOURCE_DIR}/gm/GM.bank.txt)
file(READ ${GM_BANK_SOURCE} GM_BANK_TEXT)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${GM_BANK_SOURCE})
configure_file(${CMAKE_SOURCE_DIR}/tools/import/gm_bank.cpp.in
    ${CMAKE_BINARY_DIR}/generated/gm_bank.cpp @ONLY)

add_library(bellring_tune STATIC
    tools/score/score.cpp tools/midi/midi.cpp tools/import/import.cpp
    ${CMAKE_BINARY_DIR}/generated/gm_bank.cpp)
target_link_libraries(bellring_tune PUBLIC bellring_core)
target_link_libraries(ringtool PRIVATE bellring_tune)
target_link_libraries(mkdemo PRIVATE bellring_tune)

# The tests, fuzz targets and benchmarks of these rooms.
foreach(name IN ITEMS ringtool_text_test ringtool_import_test install_test midi_fuzz
                      tools_score_test tools_midi_test tools_import_test
                      import_bench)
    if(TARGET ${name})
        target_link_libraries(${name} PRIVATE bellring_tune)
    endif()
endforeach()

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
    DESTINATION ${CMAKE_INSTALL_DOCDIR})

# ---- the Debian package: cpack -G DEB in the build folder ----
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME bellring)
set(CPACK_PACKAGE_VERSION 1.0.0)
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
