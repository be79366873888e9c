#ifndef FARVIK_RELAY_STOPLINE_H
#define FARVIK_RELAY_STOPLINE_H

#include "base/result.h"

// The one line a capture (-d, -w) writes on 2 when it stops for good after
// `why`: "farvik: <what> stopped: <strerror>", or "no room for S s" when
// its wait for room ran out (ETIMEDOUT's text would speak of a
// connection). Written as one of farvik's own lines, under an idle limit
// of its own. Returns ok, or the ending signal that came while it waited;
// sets `cut` when the line went out cut, so that the next text on 2 would
// continue it.
result stopline(const char* what, const result& why, bool& cut);

#endif
