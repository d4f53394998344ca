/* A core library of another bridge layout, for the loader's tests. */
#include <stdint.h>

int32_t bridge_content_hash(void) { return 0x12345678; }
