# On Windows whisper.cpp is not linked: the program resolves the few functions it calls from
# whisper.dll and ggml.dll when it loads a model (src/transcribe/whisper_runtime_windows.cpp), so
# it runs every command that needs no model without them. Building needs only the headers of
# the same whisper.cpp version as the DLLs: SONICWARD_WHISPER_INCLUDE_DIR (whisper.h) and
# SONICWARD_GGML_INCLUDE_DIR (ggml.h and its siblings).
set(SONICWARD_WHISPER_INCLUDE_DIR "" CACHE PATH "Directory holding whisper.h")
set(SONICWARD_GGML_INCLUDE_DIR "${SONICWARD_WHISPER_INCLUDE_DIR}" CACHE PATH
    "Directory holding ggml.h")
if(NOT EXISTS "${SONICWARD_WHISPER_INCLUDE_DIR}/whisper.h")
  message(FATAL_ERROR "whisper.h not found: set SONICWARD_WHISPER_INCLUDE_DIR to whisper.cpp's "
                      "include directory")
endif()
if(NOT EXISTS "${SONICWARD_GGML_INCLUDE_DIR}/ggml.h")
  message(FATAL_ERROR "ggml.h not found: set SONICWARD_GGML_INCLUDE_DIR to ggml's include "
                      "directory")
endif()

# Those directories may be a host's /usr/include, full of headers of another system: only the
# headers whisper.h needs are put in a directory of their own, so nothing else can be picked up.
set(_staged "${CMAKE_BINARY_DIR}/whisper-headers")
configure_file("${SONICWARD_WHISPER_INCLUDE_DIR}/whisper.h" "${_staged}/whisper.h" COPYONLY)
foreach(_header ggml.h ggml-cpu.h ggml-backend.h ggml-alloc.h)
  configure_file("${SONICWARD_GGML_INCLUDE_DIR}/${_header}" "${_staged}/${_header}" COPYONLY)
endforeach()

add_library(sonicward_whisper_headers INTERFACE)
target_include_directories(sonicward_whisper_headers SYSTEM INTERFACE "${_staged}")

# windows.h defines min and max as macros unless told not to.
add_compile_definitions(NOMINMAX)
