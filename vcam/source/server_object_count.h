// The server's count of live objects: +1 for each class factory,
// activation object, media source and media stream alive, and for each
// LockServer lock. The server may be unloaded only while it is 0.
#pragma once

#include <atomic>
#include <cstdint>

namespace vantorelix::winmf {

extern std::atomic<std::int32_t> ServerObjectCount;

}  // namespace vantorelix::winmf
