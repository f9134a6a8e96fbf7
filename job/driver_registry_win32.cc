/*
 * Reads, writes and removes an ODBC driver's registration under HKLM\SOFTWARE\ODBC\ODBCINST.INI,
 * always in the 64-bit view. The driver's own subkey holds its values, and the "ODBC Drivers"
 * subkey lists its name as "Installed". Every handle is held in a TKey, which closes it when it
 * goes out of scope, so any early return leaves no key open. Reason turns each failure into the
 * system's text.
 */
#include <windows.h>

#include "job/driver_registry.h"
#include "platform/user_texts.h"
#include "platform/wide_text.h"

namespace korvelin::job {
namespace {

const wchar_t kOdbcInst[] = L"SOFTWARE\\ODBC\\ODBCINST.INI";
const wchar_t kDriverList[] = L"SOFTWARE\\ODBC\\ODBCINST.INI\\ODBC Drivers";
// A 64-bit driver is registered in the 64-bit view, whoever asks.
constexpr REGSAM kView = KEY_WOW64_64KEY;

struct TKey {
  HKEY h = nullptr;
  ~TKey() {
    if (h != nullptr) RegCloseKey(h);
  }
};

std::wstring DriverKey(const std::string& name) {
  return std::wstring(kOdbcInst) + L"\\" + WideFromAnsi(name);
}

std::string Reason(LONG error) {
  std::string text = SystemErrorText(static_cast<int>(error));
  if (error == ERROR_ACCESS_DENIED) text += " (run it in a console opened as administrator)";
  return text;
}

LONG SetString(HKEY key, const std::wstring& name, const std::wstring& value) {
  // The byte count includes the terminating null: "Installed" is 9 characters, so 10 wchar_t and
  // 20 bytes.
  return RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                        static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}

}  // namespace

std::string RegisteredDriverDll(const std::string& name, std::string& dll) {
  dll.clear();
  TKey driver;
  LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, DriverKey(name).c_str(), 0, KEY_QUERY_VALUE | kView,
                          &driver.h);
  // A missing key or a missing Driver value is a success with dll left empty.
  if (rc == ERROR_FILE_NOT_FOUND) return {};
  if (rc != ERROR_SUCCESS) return Reason(rc);
  constexpr DWORD kString = RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND;
  DWORD size = 0;
  // This first call passes no buffer and only learns the size in bytes. The second reads into a
  // buffer one character longer, and the resize cuts at the first null, whether or not the stored
  // value ended in one.
  rc = RegGetValueW(driver.h, nullptr, L"Driver", kString, nullptr, nullptr, &size);
  if (rc == ERROR_FILE_NOT_FOUND) return {};
  if (rc != ERROR_SUCCESS) return Reason(rc);
  std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
  size = static_cast<DWORD>(value.size() * sizeof(wchar_t));
  rc = RegGetValueW(driver.h, nullptr, L"Driver", kString, nullptr, value.data(), &size);
  if (rc != ERROR_SUCCESS) return Reason(rc);
  value.resize(wcsnlen(value.c_str(), value.size()));
  dll = PathFromWide(value);
  return {};
}

std::string WriteDriverRegistration(
    const std::string& name, const std::vector<std::pair<std::string, std::string>>& values) {
  TKey list, driver;
  // The list key is opened first, so without the right to write HKLM the call fails before
  // anything is written.
  LONG rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kDriverList, 0, nullptr, 0, KEY_SET_VALUE | kView,
                            nullptr, &list.h, nullptr);
  if (rc != ERROR_SUCCESS) return Reason(rc);
  rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, DriverKey(name).c_str(), 0, nullptr, 0,
                       KEY_SET_VALUE | kView, nullptr, &driver.h, nullptr);
  if (rc != ERROR_SUCCESS) return Reason(rc);
  for (const auto& [key, value] : values) {
    // The paths are UTF-8 (program_path.h); the other values are ASCII.
    rc = SetString(driver.h, WideFromAnsi(key), WidePath(value));
    if (rc != ERROR_SUCCESS) return Reason(rc);
  }
  // The count odbccp32 keeps of the driver's installs: one, this one.
  const DWORD one = 1;
  rc = RegSetValueExW(driver.h, L"UsageCount", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one),
                      sizeof one);
  if (rc != ERROR_SUCCESS) return Reason(rc);
  rc = SetString(list.h, WideFromAnsi(name), L"Installed");
  return rc == ERROR_SUCCESS ? std::string() : Reason(rc);
}

std::string RemoveDriverRegistration(const std::string& name) {
  TKey odbcinst;
  LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kOdbcInst, 0, KEY_ALL_ACCESS | kView, &odbcinst.h);
  if (rc != ERROR_SUCCESS) return Reason(rc);
  // The driver's key holds values only.
  rc = RegDeleteKeyExW(odbcinst.h, WideFromAnsi(name).c_str(), kView, 0);
  // A driver key that is already gone counts as removed.
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return Reason(rc);
  TKey list;
  rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kDriverList, 0, KEY_SET_VALUE | kView, &list.h);
  // Without a list key there is no entry to remove, which is a success.
  if (rc == ERROR_FILE_NOT_FOUND) return {};
  if (rc != ERROR_SUCCESS) return Reason(rc);
  rc = RegDeleteValueW(list.h, WideFromAnsi(name).c_str());
  return rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND ? std::string() : Reason(rc);
}

std::string NoDriverRegistry() {
  return {};
}

}  // namespace korvelin::job
