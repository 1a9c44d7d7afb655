#include "audio/wav_reader.h"
