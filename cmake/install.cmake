# What `cmake --install` puts beside the programs (tools/CMakeLists.txt) and
# the man pages: the library and its header for programs of one's own, and
# the simulated adapter to try them on without hardware. Everything found
# through the CMake package or the pkg-config file is located relative to
# the file itself, so an installed tree still works after it is moved.
include(CMakePackageConfigHelpers)

set(KORVANE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/korvane)

# The simulated adapter comes with the libraries it links (a static library
# takes its dependencies along); only korvane.h and korvane/sim.h are
# installed as headers.
set_target_properties(korvane_sim PROPERTIES EXPORT_NAME sim)
set_target_properties(korvane_image PROPERTIES EXPORT_NAME image)
set_target_properties(korvane_ports PROPERTIES EXPORT_NAME ports)
# A library built with the sanitizers needs their run-time libraries in
# whatever links it.
set(KORVANE_PC_LINK_OPTIONS "")
if(KORVANE_SANITIZE)
  target_link_options(korvane INTERFACE $<INSTALL_INTERFACE:-fsanitize=address,undefined>)
  set(KORVANE_PC_LINK_OPTIONS " -fsanitize=address,undefined")
endif()
install(TARGETS korvane korvane_sim korvane_image korvane_ports EXPORT korvane_targets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
install(FILES ${PROJECT_SOURCE_DIR}/bus/korvane.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
install(FILES ${PROJECT_SOURCE_DIR}/sim/sim.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/korvane COMPONENT dev)
install(EXPORT korvane_targets NAMESPACE korvane:: FILE korvaneTargets.cmake
        DESTINATION ${KORVANE_CMAKE_DIR} COMPONENT dev)

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/korvaneConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/korvaneConfig.cmake INSTALL_DESTINATION ${KORVANE_CMAKE_DIR})
# 0.y: a new minor version may change the interface.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/korvaneConfigVersion.cmake COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/korvaneConfig.cmake ${PROJECT_BINARY_DIR}/korvaneConfigVersion.cmake
        DESTINATION ${KORVANE_CMAKE_DIR} COMPONENT dev)

# pkg-config: the prefix is found from the .pc file's own folder (folders
# given as absolute paths stay where they were given).
set(KORVANE_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(KORVANE_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH up /prefix/${KORVANE_PC_DIR} /prefix)
  string(REGEX REPLACE "/$" "" up "${up}")
  set(KORVANE_PC_PREFIX "\${pcfiledir}/${up}")
endif()
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(KORVANE_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(KORVANE_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/korvane.pc.in ${PROJECT_BINARY_DIR}/korvane.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/korvane.pc DESTINATION ${KORVANE_PC_DIR} COMPONENT dev)

add_library(korvane::korvane ALIAS korvane)
add_library(korvane::sim ALIAS korvane_sim)
