// The shared library's own translation unit; its exports come whole from
// vcam/server.
#include "vcam/server/com_server.h"
