// Where the running program lies. The program keeps its log and reads its
// inputs beside itself, so the run asks for its own full path once and takes
// the folder and file name from it.
#pragma once

#include <string>
#include <string_view>

namespace korvelin {

// Full path of the running program, links resolved (/proc/self/exe). Empty
// when the system cannot tell.
std::string ProgramPath();

// The folder part of `path`, ending in exactly one "/"; "" when the path has
// no folder part. "/usr/bin/korvelin" -> "/usr/bin/", "/korvelin" -> "/".
std::string FolderOf(std::string_view path);

// The part of `path` after its last "/", extension included.
std::string FileNameOf(std::string_view path);

// `path` with the extension of its file name replaced by `extension` (which
// includes its "."), or with `extension` appended when the file name has none.
std::string ChangeFileExt(std::string_view path, std::string_view extension);

}  // namespace korvelin
