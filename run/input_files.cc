/*
 * Checks for the job folder, reads the connection string and writes its log section, raising
 * through the file and exception types they use.
 */
#include "run/input_files.h"

#include "db/connection_string.h"
#include "platform/errors.h"
#include "platform/user_texts.h"

namespace korvelin {

void RequireJobFolder(const std::string& folder) {
  if (InputFileMayExist(folder + kConnectionStringFile) ||
      InputFileMayExist(folder + kStatementFile)) {
    return;
  }
  throw Exception("No job folder: " + PathText(folder) + " holds neither " + kConnectionStringFile +
                  " nor " + kStatementFile + ". " + JobSetupHint());
}

std::string ReadConnectionString(const std::string& path) {
  TReadOnlyFile file(path);
  TTextReader reader(file);
  std::string line = reader.ReadLine();
  // Close is called here so that a failing close raises; when ReadLine throws, the destructor
  // closes the file instead.
  file.Close();
  return line;
}

void LogConnectionString(TLogger& log, const std::string& connection_string) {
  log.Log("");
  log.Log("Reading Connection String:");
  log.Log("===========================");
  log.Log("");
  log.Log("---------------");
  log.Log(MaskPasswords(connection_string));
  log.Log("------------");
}

}  // namespace korvelin
