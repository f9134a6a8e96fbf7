#include "platform/replaced_file.h"

namespace korvelin {

std::string WriteFileWhole(const std::string& path, std::string_view bytes,
                           TReplacingFile::TKind kind, bool owner_only) {
  TReplacingFile file(path, kind, owner_only);
  file.Write(bytes);
  return file.Commit();
}

}  // namespace korvelin
