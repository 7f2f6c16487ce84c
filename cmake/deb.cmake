# `cpack -G DEB` in the build folder: a Debian package of the programs, their
# man pages, the docs, Bash completion and the udev rule (the library and
# headers stay for `cmake --install`).
# Its dependencies are what dpkg-shlibdeps finds the programs link.
set(CPACK_PACKAGE_NAME korvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "the korvane developers")
# The Maintainer field is a placeholder: whoever builds a package to hand
# out sets it (-DKORVANE_DEB_MAINTAINER="Name <mail>"), as the README says.
set(KORVANE_DEB_MAINTAINER "korvane packager <packager@example.invalid>"
    CACHE STRING "The Debian package's Maintainer field")
set(CPACK_PACKAGE_CONTACT "${KORVANE_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KORVANE_DEB_MAINTAINER}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "PlayStation memory cards on a PC parallel port or a USB reader")
# "Programs: a, b, c." wrapped before the 80th column, as Debian wants a
# description's lines, however many programs there are.
set(programs "")
set(line "Programs:")
list(LENGTH KORVANE_PROGRAMS left)
foreach(program IN LISTS KORVANE_PROGRAMS)
  math(EXPR left "${left} - 1")
  if(left EQUAL 0)
    set(word "${program}.")
  else()
    set(word "${program},")
  endif()
  string(LENGTH "${line} ${word}" width)
  if(width GREATER 79)
    string(APPEND programs "${line}\n")
    set(line "${word}")
  else()
    string(APPEND line " ${word}")
  endif()
endforeach()
string(APPEND programs "${line}")
set(CPACK_PACKAGE_DESCRIPTION
    "Dumps, restores, lists and times PlayStation memory cards through a passive
adapter on the PC's parallel port or a serial or USB card reader, checks a
new adapter with a controller, works on card image and save files of every
common kind, and shows the cards of a directory in the browser. Everything
runs on the built-in simulated adapter too. A dump replaces an earlier one
only once it is complete, and a restore keeps its image until the card
holds it.
${programs}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL tools)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
include(CPack)
