// Windows only: the conversions between the program's narrow text and the
// UTF-16 of the system calls. Text is in the ANSI code page; paths are UTF-8
// (see program_path.h), and a path that is not valid UTF-8 is read as ANSI
// text, so a caller that hands over an ANSI path still reaches its file.
#pragma once

#include <string>
#include <string_view>

namespace korvelin {

std::wstring WideFromAnsi(std::string_view text);
std::string AnsiFromWide(std::wstring_view text);

std::wstring WidePath(std::string_view path);
std::string PathFromWide(std::wstring_view path);

std::wstring WideFromUtf8(std::string_view text);
std::string Utf8FromWide(std::wstring_view text);

}  // namespace korvelin
