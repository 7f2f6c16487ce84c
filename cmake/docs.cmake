# What the install puts beside the programs for their user (component tools,
# so the Debian package has it too): the README and doc/, the copyright file
# and the changelog under share/doc/korvane, Bash completion for every
# program, and the udev rule for the USB card readers.

# The README's links into doc/ keep working in the installed copy.
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT tools)
file(GLOB KORVANE_DOC_PAGES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/doc/*.md)
install(FILES ${KORVANE_DOC_PAGES} DESTINATION ${CMAKE_INSTALL_DOCDIR}/doc COMPONENT tools)
# The licence in the machine-readable form Debian reads, its text taken from
# LICENSE (its copyright line, and the text from "Permission is hereby
# granted" on): each line indented by one blank, an empty one as " .".
file(READ ${PROJECT_SOURCE_DIR}/LICENSE licence)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)
if(NOT licence MATCHES "Copyright \\(c\\) ([^\n]*)")
  message(FATAL_ERROR "LICENSE has no copyright line")
endif()
set(KORVANE_COPYRIGHT "${CMAKE_MATCH_1}")
string(FIND "${licence}" "Permission is hereby granted" start)
if(start LESS 0)
  message(FATAL_ERROR "LICENSE does not hold the MIT licence's text")
endif()
string(SUBSTRING "${licence}" ${start} -1 licence)
string(STRIP "${licence}" licence)
string(REGEX REPLACE "\n\n" "\n.\n" licence "${licence}")
string(REGEX REPLACE "\n" "\n " KORVANE_LICENSE_BODY " ${licence}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/copyright.in ${PROJECT_BINARY_DIR}/copyright @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT tools)
# The changelog is kept in Debian's changelog format and installed
# compressed as Debian keeps it (gzip -n: no name or time stamp inside).
add_custom_command(OUTPUT changelog.gz
                   COMMAND ${GZIP} -9n -c ${PROJECT_SOURCE_DIR}/CHANGELOG > changelog.gz
                   DEPENDS ${PROJECT_SOURCE_DIR}/CHANGELOG
                   WORKING_DIRECTORY ${PROJECT_BINARY_DIR})
add_custom_target(changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/changelog.gz)
install(FILES ${PROJECT_BINARY_DIR}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT tools)

# bash-completion loads a command's completion from a file named after the
# command: one copy of the script for each program.
foreach(program ${KORVANE_PROGRAMS})
  if(TARGET ${program})
    install(FILES ${PROJECT_SOURCE_DIR}/completion/korvane.bash DESTINATION ${KORVANE_BASH_COMPLETION_DIR}
            RENAME ${program} COMPONENT tools)
  endif()
endforeach()

install(FILES ${PROJECT_SOURCE_DIR}/udev/${KORVANE_UDEV_RULE_NAME} DESTINATION ${KORVANE_UDEV_RULES_DIR} COMPONENT tools)

# lintian's overrides, each tag with the reason it stays.
install(FILES ${PROJECT_SOURCE_DIR}/cmake/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
        RENAME korvane COMPONENT tools)
