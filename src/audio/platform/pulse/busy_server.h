#pragma once

#include <pulse/pulseaudio.h>

// Whether a connection that failed met a server that is there, only too busy to take it: one
// refused while something listens on the socket that was tried (its listen backlog was full),
// or one closed by the server before it was set up. With the lock held.
bool turnedAwayForBeingBusy(pa_context* failed);
