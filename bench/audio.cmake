# Audio output on a private PipeWire session beside pw-cat on the same sink.
vx_bench(audio_bench SOURCES ${PROJECT_SOURCE_DIR}/bench/audio_bench.cpp
  DEPS core::audio_output)
