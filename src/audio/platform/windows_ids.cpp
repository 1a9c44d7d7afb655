// The identifiers of the COM class and interfaces that the endpoint code names, defined once for
// the program: the Core Audio ones are in none of mingw-w64's libraries.
#include <initguid.h>

#include "audio/platform/coreaudio.h"
