# Cross build of the 64-bit Windows console program with Debian's mingw-w64 (posix threads, so
# std::thread works):
#   cmake -S . -B build-windows -G Ninja --toolchain cmake/mingw-w64-x86_64.cmake \
#         -DSONICWARD_TESTS=OFF -DSONICWARD_BENCHMARKS=OFF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${_mingw}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# whisper.cpp's headers are plain C and the same for every platform of one version: the host's
# copies (Debian's libwhisper-dev and libggml-dev) serve the cross build. Only these headers are
# taken from there, never the host's system headers.
set(SONICWARD_WHISPER_INCLUDE_DIR /usr/include CACHE PATH "Directory holding whisper.h")
set(SONICWARD_GGML_INCLUDE_DIR /usr/include CACHE PATH "Directory holding ggml.h")

# The C++ runtime and winpthread linked in, so the .exe needs no DLL of the compiler's.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
