/*
 * Runs start-up steps in a set order, keeps one application object made on first use, and builds
 * the failure report text that ShowException prints.
 */
#include "platform/application.h"

#include <cstdio>

#include "platform/codepage.h"
#include "platform/format_settings.h"

namespace korvelin {

void TApplication::Initialize() {
  InitializePlatform();
  LoadFormatSettings();
  // This comes last because it records the user's character set before switching LC_CTYPE to
  // UTF-8.
  UseUtf8ForDrivers();
}

TApplication& Application() {
  static TApplication application;
  return application;
}

std::string FailureReportText(const std::string& class_name, const std::string& module,
                              std::uint32_t offset, const std::string& message) {
  char position[16];
  std::snprintf(position, sizeof position, "%08X", offset);
  std::string text =
      "Exception " + class_name + " in module " + module + " at " + position + ".\n" + message;
  if (!message.empty() && message.back() != '.') text += '.';
  text += '\n';
  constexpr size_t kMaxLength = 1023;
  // A longer report is cut here, which drops its final newline.
  if (text.size() > kMaxLength) text.resize(kMaxLength);
  return text;
}

}  // namespace korvelin
