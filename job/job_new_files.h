// The file system side of `korvelin-job new`, one file per platform: the
// job folder made with its parents, its full path, and the program placed
// only where nothing of that name exists yet (the files are written by
// platform/replaced_file.h). Every function
// gives "" on success or the system's reason, and never throws; paths are
// in the platform's own terms (program_path.h).
#pragma once

#include <string>
#include <string_view>

namespace korvelin::job {

// Makes `folder` and the folders above it that are missing.
std::string MakeFolders(const std::string& folder);

// The full path of the existing folder `folder` (POSIX: links resolved;
// Windows: GetFullPathNameW), without a trailing separator except for a
// root; "" when it cannot be had.
std::string FullFolderPath(const std::string& folder);

// The path as text of the program's own character set, for file contents
// (Windows: the ANSI code page; POSIX: unchanged).
std::string PathText(const std::string& path);

// True when something by this name exists, a dangling link included.
bool PathExists(const std::string& path);

// True when `path` is a folder, or a link to one.
bool IsFolder(const std::string& path);

// The program of a new job at `path`: POSIX a symbolic link to `program`,
// Windows a copy of it; fails when `path` exists.
std::string PlaceProgram(const std::string& program, const std::string& path);

// The installed program's file name beside korvelin-job.
inline constexpr const char* kInstalledProgram =
#ifdef _WIN32
    "korvelin.exe";
#else
    "korvelin";
#endif

}  // namespace korvelin::job
