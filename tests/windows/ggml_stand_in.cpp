// A stand-in for ggml.dll in the wine test of the Windows program: its back ends are built in.
#include <ggml-backend.h>

void ggml_backend_load_all() {}
