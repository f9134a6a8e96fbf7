// The parameter-marker rewrite on any text without "?" of its own.
// Properties: as many "?" come out as parameters are reported; the text never
// grows; a text without ":" is left as it is.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "db/param_markers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::replace(text.begin(), text.end(), '?', '!');
  korvelin::TMarkerScan scan = korvelin::RewriteParamMarkers(text);
  if (std::count(scan.text.begin(), scan.text.end(), '?') != scan.parameters) std::abort();
  if (scan.text.size() > text.size()) std::abort();
  if (text.find(':') == std::string::npos && scan.text != text) std::abort();
  return 0;
}
