// Where the running program lies. The program keeps its log and reads its
// inputs beside itself, so the run asks for its own full path once and takes
// the folder and file name from it.
//
// Paths are std::string in the platform's own terms: bytes as the file
// system has them on POSIX; UTF-8 on Windows, where the files are opened by
// their UTF-16 names, so that a folder name outside the ANSI code page still
// works.
#pragma once

#include <string>
#include <string_view>

namespace korvelin {

// The separator of folder names ('/', or '\\' on Windows), and every
// character that ends a folder part ("/", or "\\:" on Windows, where a
// drive "C:" is one).
extern const char kPathDelim;
extern const char kPathDelimiters[];

// Full path of the running program as it was started: a program started
// through a symbolic link lies in the link's folder, so one installed binary
// can serve many job folders. The path the program was started by is made
// absolute against the working folder at start; its folder part may come out
// resolved, its last component is never followed. Where that path is not
// known or no longer names the running file (a start from an open file, the
// link replaced meanwhile), the file itself (links resolved). Asked of the
// system once; empty when the system cannot tell. On Windows the module's
// own path (GetModuleFileNameW), in UTF-8.
std::string ProgramPath();

// `path` made absolute against the folder `cwd`, in POSIX terms: unchanged
// when it starts with "/", otherwise `cwd` + "/" + `path` (one "/" between
// them).
std::string AbsolutePath(std::string_view path, std::string_view cwd);

// The folder part of `path`, ending in exactly one separator; "" when the
// path has no folder part. "/usr/bin/korvelin" -> "/usr/bin/", "/korvelin"
// -> "/"; on Windows "C:\\k\\korvelin.exe" -> "C:\\k\\", "C:k.exe" -> "C:".
std::string FolderOf(std::string_view path);

// The part of `path` after its last separator, extension included.
std::string FileNameOf(std::string_view path);

// `path` with the extension of its file name replaced by `extension` (which
// includes its "."), or with `extension` appended when the file name has none.
std::string ChangeFileExt(std::string_view path, std::string_view extension);

}  // namespace korvelin
