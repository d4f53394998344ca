// Raises the calling thread to the highest priority the process may use:
// real-time FIFO scheduling where allowed, else a raised
// nice value.
#pragma once

namespace platform::audio {

enum class PriorityGranted { RealTime, Nice, None };

PriorityGranted raise_to_time_critical();

}  // namespace platform::audio
