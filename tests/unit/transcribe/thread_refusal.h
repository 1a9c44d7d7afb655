// Makes the system refuse a thread, as it does when resources run out. Only where nothing else
// wraps thread creation: the sanitizers do, so there it is not available.
#pragma once

bool threadRefusalAvailable();

// The nth thread created from now on (1 is the next one) fails to start.
void refuseThread(int nth);
