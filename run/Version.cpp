/*
 * Gives the library's version, the C string the PF_VERSION macro expands to.
 */
#include "Version.h"

namespace placefinder {

const char* Version() { return PF_VERSION; }

}  // namespace placefinder
