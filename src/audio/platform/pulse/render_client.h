/*
 * Declares the factory for a render client over a shared RenderQueue.
 */
#pragma once

#include <memory>

#include "audio/platform/coreaudio.h"
#include "audio/platform/pulse/render_queue.h"

IAudioRenderClient* makeRenderClient(std::shared_ptr<RenderQueue> queue);
