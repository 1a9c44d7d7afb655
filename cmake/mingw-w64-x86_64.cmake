# Cross build for 64-bit Windows with Debian's mingw-w64 (posix threads, so std::thread works),
# of the program and of whisper.cpp's DLLs alike (scripts/whisper-dlls-inside):
#   cmake -S . -B build-windows -G Ninja --toolchain cmake/mingw-w64-x86_64.cmake \
#         -DCMAKE_PREFIX_PATH=<whisper.cpp's Windows install> -DSONICWARD_TESTS=OFF \
#         -DSONICWARD_BENCHMARKS=OFF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${_mingw}-windres)

# Libraries, headers and packages only from the cross toolchain and the given prefixes, never
# the host's own.
set(CMAKE_FIND_ROOT_PATH /usr/${_mingw} ${CMAKE_PREFIX_PATH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The C++ runtime and winpthread linked into executables, so that the program needs no DLL of
# the compiler's (whisper.cpp's DLLs, built shared, do).
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
