#pragma once

// Makes ggml's compute back ends ready before a model is loaded. On Linux they come from the
// installed ggml's own back-end directory only, never from the working directory or the
// program's: a library found there would run its code in this process. False, with a line on
// standard error, when no CPU back end is then available, without which whisper.cpp would end
// the process instead of failing the load.
bool prepareComputeBackends();
