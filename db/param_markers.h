// Named parameter markers in a statement text. A ":" followed by a name,
// outside quotes, becomes a positional "?" marker; "::" outside quotes stands
// for a single ":". One quote flag is toggled by each ', " and `, whichever
// opened it. A name runs to the end of the text or, outside quotes, to the
// first space, CR, LF, ",", ";" or ")", which stays in the text. Pure.
#pragma once

#include <string>
#include <string_view>

namespace korvelin {

struct TMarkerScan {
  std::string text;    // what the database is given
  int parameters = 0;  // how many "?" markers were made
};

TMarkerScan RewriteParamMarkers(std::string_view text);

}  // namespace korvelin
