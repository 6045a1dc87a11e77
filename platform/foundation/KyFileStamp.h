// How far a file's modification time stamp can be trusted to tell one version of the file from
// the next.
#pragma once

#include <time.h>

// Whether a file last modified at `mtime` may still change without its time stamp changing: the
// kernel stamps file times from a coarse clock, so an edit within the same tick (and of the same
// size) would look unchanged. True within two ticks of now, the tick being the resolution of
// CLOCK_REALTIME_COARSE (at least 1 ms), or a second for a stamp without nanoseconds (a file
// system that keeps whole seconds, or two). A reader that parsed the file then parses it again
// at its next read. Any thread.
bool KyStampMayHideAnEdit(const struct timespec& mtime);
