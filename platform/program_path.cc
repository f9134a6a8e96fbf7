#include "platform/program_path.h"

namespace korvelin {
namespace {

bool IsDelimiter(char c) {
  for (const char* d = kPathDelimiters; *d != '\0'; ++d) {
    if (c == *d) return true;
  }
  return false;
}

size_t LastDelimiter(std::string_view path) {
  for (size_t i = path.size(); i > 0; --i) {
    if (IsDelimiter(path[i - 1])) return i - 1;
  }
  return std::string_view::npos;
}

}  // namespace

std::string AbsolutePath(std::string_view path, std::string_view cwd) {
  if (path.starts_with('/')) return std::string(path);
  std::string absolute(cwd);
  if (!absolute.ends_with('/')) absolute += '/';
  return absolute + std::string(path);
}

std::string FolderOf(std::string_view path) {
  size_t last = LastDelimiter(path);
  if (last == std::string_view::npos) return {};
  // A drive ("C:") is a folder part of its own and ends with its colon.
  if (path[last] != kPathDelim) return std::string(path.substr(0, last + 1));
  // Collapse a run of separators at the end of the folder part into one.
  size_t end = last;
  while (end > 0 && path[end - 1] == kPathDelim) --end;
  return std::string(path.substr(0, end)) + kPathDelim;
}

std::string FileNameOf(std::string_view path) {
  size_t last = LastDelimiter(path);
  return std::string(last == std::string_view::npos ? path : path.substr(last + 1));
}

std::string ChangeFileExt(std::string_view path, std::string_view extension) {
  size_t last = LastDelimiter(path);
  size_t dot = path.find_last_of('.');
  if (dot == std::string_view::npos || (last != std::string_view::npos && dot < last)) {
    return std::string(path) + std::string(extension);
  }
  return std::string(path.substr(0, dot)) + std::string(extension);
}

}  // namespace korvelin
