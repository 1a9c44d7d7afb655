#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "transcribe/model_bytes.h"

// How whisper.cpp's loader meets the end of its input after the last tensor: reading a file, it
// stops at a tensor record header cut short; reading a buffer, also at one that ends exactly
// where the buffer ends.
enum class ModelLoader { File, Buffer };

// whisper.cpp trusts the sizes in a model file: some make it abort or crash while it loads or
// decodes, some make it load weights it never set. This finds the first such thing in the bytes
// before whisper.cpp sees them, as one line naming it with its offset or tensor; nothing when
// whisper.cpp takes the file safely. A file that whisper.cpp would refuse by itself is named
// too where the check meets the cause first.
std::optional<std::string> checkModelFile(ModelBytes& bytes, ModelLoader loader);

// The magic and the header alone: all that a stream must show before it is read whole.
std::optional<std::string> checkModelHeader(ModelBytes& bytes);

// The bytes of the magic and the header.
inline constexpr std::size_t kModelHeaderBytes = 4 + 11 * 4;
