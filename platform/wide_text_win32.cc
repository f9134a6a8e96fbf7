/*
 * Converts between narrow text and UTF-16 through ToWide and FromWide, each of which sizes the
 * result with a first call and fills it with a second; the public functions only pick the code
 * page and flags. An empty result stands for both empty input and a failed conversion, and
 * WidePath relies on that.
 */
#include <windows.h>

#include "platform/wide_text.h"

namespace korvelin {
namespace {

std::wstring ToWide(UINT codepage, DWORD flags, std::string_view text) {
  if (text.empty()) return {};
  int n =
      MultiByteToWideChar(codepage, flags, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(codepage, flags, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string FromWide(UINT codepage, std::wstring_view text) {
  if (text.empty()) return {};
  int n = WideCharToMultiByte(codepage, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                              nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(codepage, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

}  // namespace

std::wstring WideFromAnsi(std::string_view text) {
  return ToWide(CP_ACP, 0, text);
}

std::string AnsiFromWide(std::wstring_view text) {
  return FromWide(CP_ACP, text);
}

std::wstring WidePath(std::string_view path) {
  // MB_ERR_INVALID_CHARS makes invalid UTF-8 fail as a whole and give an empty string, so a
  // non-empty path that converts to nothing is read again as ANSI text.
  std::wstring wide = ToWide(CP_UTF8, MB_ERR_INVALID_CHARS, path);
  if (wide.empty() && !path.empty()) wide = WideFromAnsi(path);
  return wide;
}

std::string PathFromWide(std::wstring_view path) {
  return FromWide(CP_UTF8, path);
}

std::wstring WideFromUtf8(std::string_view text) {
  return ToWide(CP_UTF8, 0, text);
}

std::string Utf8FromWide(std::wstring_view text) {
  return FromWide(CP_UTF8, text);
}

}  // namespace korvelin
