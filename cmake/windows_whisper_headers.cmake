# On Windows whisper.cpp is not linked: the program resolves the few functions it calls from
# whisper.cpp's DLLs when it loads a model (src/transcribe/whisper_runtime_windows.cpp), so it
# runs every command that needs no model without them. Building needs whisper.cpp's headers and
# version from the CMake package of its Windows install (-DCMAKE_PREFIX_PATH=<prefix>); the
# program refuses DLLs of any other version.
find_package(whisper CONFIG)
if(NOT whisper_FOUND)
  message(FATAL_ERROR "whisper.cpp's CMake package (whisper-config.cmake) not found: build and "
                      "install whisper.cpp for Windows and pass -DCMAKE_PREFIX_PATH=<its prefix>")
endif()
set(SONICWARD_WHISPER_VERSION "${WHISPER_VERSION}")

add_library(sonicward_whisper_headers INTERFACE)
foreach(_target whisper ggml::ggml)
  get_target_property(_includes ${_target} INTERFACE_INCLUDE_DIRECTORIES)
  if(_includes)
    target_include_directories(sonicward_whisper_headers SYSTEM INTERFACE ${_includes})
  endif()
endforeach()

# windows.h defines min and max as macros unless told not to.
add_compile_definitions(NOMINMAX)
