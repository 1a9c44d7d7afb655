#include "audio/loopback_stream.h"

#include "audio/com_release.h"

void closeLoopbackStream(LoopbackStream& s) {
    freeMixFormat(s.mixFormat);
    releaseAndClear(s.captureClient);
    releaseAndClear(s.audioClient);
    releaseAndClear(s.device);
    releaseAndClear(s.enumerator);
}
