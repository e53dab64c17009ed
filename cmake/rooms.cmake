# The rooms' include roots. Every room includes headers by their path from the source root
# ("rol/rol.h"), so one include root over the whole tree would let any room compile
# against any header, whatever it links. Instead each target gets a root of its own in the
# build folder, BUILD/rooms/TARGET/, holding links to only the folders (or files) it owns,
# by the same paths. A target compiles with its own root and those of the libraries it
# links (a library's root goes on to its users only where it links publicly, that is where
# its public header includes the other's), so an include of a room it does not link is
# "No such file or directory" at compile time.
#
#   bellring_room(TARGET PATH...)   PATH: a folder or file of the source tree, e.g.
#                                   platform/sound, tools/songwrite.h
#
# A library's root is public (its users see it), a program's private; an interface
# library's only for its users. The links are made anew at every configure.

set(BELLRING_ROOMS_DIR ${CMAKE_BINARY_DIR}/rooms)

function(bellring_room TARGET)
    set(root ${BELLRING_ROOMS_DIR}/${TARGET})
    # Removes the links themselves, never what they point at.
    file(REMOVE_RECURSE ${root})
    foreach(path IN LISTS ARGN)
        if(NOT EXISTS ${CMAKE_SOURCE_DIR}/${path})
            message(FATAL_ERROR "bellring_room(${TARGET}): no ${path} in the source tree")
        endif()
        get_filename_component(parent ${root}/${path} DIRECTORY)
        file(MAKE_DIRECTORY ${parent})
        file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${path} ${root}/${path} SYMBOLIC)
    endforeach()
    get_target_property(type ${TARGET} TYPE)
    if(type STREQUAL "EXECUTABLE")
        target_include_directories(${TARGET} PRIVATE ${root})
    elseif(type STREQUAL "INTERFACE_LIBRARY")
        target_include_directories(${TARGET} INTERFACE ${root})
    else()
        target_include_directories(${TARGET} PUBLIC ${root})
    endif()
endfunction()

# A room's sources: its folder's *.cpp (less main.cpp, a program's), found again when a
# file is added, so that a new file needs no line here.
function(bellring_room_sources VAR DIR)
    file(GLOB sources CONFIGURE_DEPENDS ${DIR}/*.cpp)
    list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
    set(${VAR} ${sources} PARENT_SCOPE)
endfunction()

# The libraries a test, benchmark or fuzz target links, from its name and a table of rows
# "PROGRAM LIBRARY...": by default the room it is named after (NAME_test, platform_NAME_test:
# bellring_NAME; else the room of NAME's first word, so rol_image_test links bellring_rol),
# if there is such a library; its row adds what else it includes.
#   bellring_named_links(PROGRAM SUFFIX TABLE VAR)   e.g. (rol_test _test TEST_LINKS links)
function(bellring_named_links PROGRAM SUFFIX TABLE VAR)
    string(REGEX REPLACE "${SUFFIX}$" "" room ${PROGRAM})
    set(platform FALSE)
    if(room MATCHES "^platform_")
        set(platform TRUE)
        string(REGEX REPLACE "^platform_" "" room ${room})
    endif()
    string(REGEX REPLACE "_.*$" "" first ${room})
    set(links "")
    foreach(candidate IN ITEMS bellring_${room} bellring_${first})
        if(TARGET ${candidate})
            # platform_NAME_test is the platform's room NAME, never a room of that name
            # elsewhere (platform_console_test is not console/'s).
            get_target_property(dir ${candidate} SOURCE_DIR)
            if(platform AND NOT dir MATCHES "/platform$")
                continue()
            endif()
            list(APPEND links ${candidate})
            break()
        endif()
    endforeach()
    foreach(row IN LISTS ${TABLE})
        string(REGEX MATCHALL "[^ ]+" fields "${row}")
        list(POP_FRONT fields program)
        if(program STREQUAL PROGRAM)
            list(APPEND links ${fields})
        endif()
    endforeach()
    set(${VAR} ${links} PARENT_SCOPE)
endfunction()

# A row for a program that is gone (renamed, merged) would be kept for nothing: an error.
#   bellring_check_rows(WHERE TABLE PROGRAMS)
function(bellring_check_rows WHERE TABLE PROGRAMS)
    foreach(row IN LISTS ${TABLE})
        string(REGEX MATCH "^[^ ]+" program "${row}")
        if(NOT program IN_LIST ${PROGRAMS})
            message(FATAL_ERROR "${WHERE}: ${TABLE} has a row for ${program}, which is no program")
        endif()
    endforeach()
endfunction()
