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
