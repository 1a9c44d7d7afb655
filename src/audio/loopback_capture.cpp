#include "audio/loopback_capture.h"
