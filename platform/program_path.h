// Where the running program lies. The program keeps its log and reads its
// inputs beside itself, so the run asks for its own full path once and takes
// the folder and file name from it.
#pragma once

#include <string>
#include <string_view>

namespace korvelin {

// Full path of the running program as it was started: a program started
// through a symbolic link lies in the link's folder, so one installed binary
// can serve many job folders. The path the program was started by is made
// absolute against the working folder at start; its folder part may come out
// resolved, its last component is never followed. Where that path is not
// known or no longer names the running file (a start from an open file, the
// link replaced meanwhile), the file itself (links resolved). Asked of the
// system once; empty when the system cannot tell.
std::string ProgramPath();

// `path` made absolute against the folder `cwd`: unchanged when it starts
// with "/", otherwise `cwd` + "/" + `path` (one "/" between them).
std::string AbsolutePath(std::string_view path, std::string_view cwd);

// The folder part of `path`, ending in exactly one "/"; "" when the path has
// no folder part. "/usr/bin/korvelin" -> "/usr/bin/", "/korvelin" -> "/".
std::string FolderOf(std::string_view path);

// The part of `path` after its last "/", extension included.
std::string FileNameOf(std::string_view path);

// `path` with the extension of its file name replaced by `extension` (which
// includes its "."), or with `extension` appended when the file name has none.
std::string ChangeFileExt(std::string_view path, std::string_view extension);

}  // namespace korvelin
