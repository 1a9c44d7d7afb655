#pragma once

// True when the default playback device's peak meter reads above 0.01; false otherwise and on
// any failure.
bool isSpeakerActive();

// True when the default recording device has an active audio session; false otherwise and on
// any failure.
bool isMicActive();
