// Start-up steps of the configurator that run before its window exists: the log and
// configuration directories, the log file's mode, the font choice and the GUI scale factor.
//
// Modes are only ever narrowed on what exists: any local user must not be able to rewrite the
// configuration (it names the libraries the node loads as root) or redirect the log. Every
// mode change goes through fchmod on a descriptor opened with O_NOFOLLOW, so a link planted in
// place of a directory or of Log.txt is refused rather than followed.
//
// Messages go to standard output (the log is not open yet). Threads: the main thread only.
#pragma once

#include <string>

#include "configurator/ConfiguratorPaths.h"

// Creates the log and configuration directories (with missing parents, mode 0755) when one of
// them is missing and asRoot is set; then takes group and other write access away from both.
// Without root it only says that it cannot create them.
void PrepareDirectories(const ConfiguratorPaths& paths, bool asRoot);

// As root, takes group and other write access away from Log.txt; a Log.txt that is a link or
// no regular file is refused with a message.
void SetPermissionsToLogFile(const ConfiguratorPaths& paths, bool asRoot);

// True when Log.txt exists as a symbolic link; the log is then not opened at all.
bool LogFileIsLink(const ConfiguratorPaths& paths);

// The font file when the file system reports an entry there, else an empty string.
std::string FontPathIfPresent(const ConfiguratorPaths& paths);

// GUI scale of a screen of width x height pixels: max(1, min(height / 1080, width / 1920)).
float ScaleForScreen(int width, int height);
