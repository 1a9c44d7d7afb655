// Shared by the loopback capture and the raw recording.
#pragma once

// A drain ends when the stream reports no waiting packet. A GetBuffer that keeps failing on the
// packet it keeps reporting would hold it forever, so this many failures in a row end the drain
// for the pass; the timed loop then goes on and tries again after its pause.
inline constexpr int kDrainFailureLimit = 8;
