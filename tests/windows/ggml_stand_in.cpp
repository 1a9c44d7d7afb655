// A stand-in for the ggml.dll of a build whose back ends are DLLs of their own (GGML_BACKEND_DL):
// no device is registered until a back end is loaded.
#include <ggml-backend.h>

ggml_backend_dev_t ggml_backend_dev_by_type(enum ggml_backend_dev_type) {
    return nullptr;
}
