// Where the files installed beside the programs are: the docs, the udev rule.
#ifndef KORVANE_TOOLKIT_INSTALL_PATHS_H
#define KORVANE_TOOLKIT_INSTALL_PATHS_H

#include <string>

// The README and doc/ as installed, e.g. "/usr/share/doc/korvane".
std::string installed_doc_dir();
// The udev rule that gives the user at the seat the USB card readers.
std::string installed_udev_rule();

// PREFIX/RELATIVE for the prefix this program runs from (PREFIX/bin) when the
// file is there, so a moved tree or the package names its own copy; else the
// place `cmake --install` puts it for the configured prefix (a program run
// from the build folder). An absolute RELATIVE is returned as it is.
std::string installed_path(const std::string &relative);

#endif
