// The camera host's PipeWire camera: a Video/Source node (media.role
// Camera, NV12) that other programs open like a webcam. The host pushes
// each sample: the node drives its graph, queuing each frame and starting
// a cycle; linked to a graph another node drives, its process callback
// hands out the newest frame.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/common/expected.h"
#include "tools/vx-camera-host/camera_session.h"

namespace tools::camera_host {

inline constexpr const char* kNodeDescription = "Vantorelix Camera";

class PipeWireCamera {
 public:
  // Connects to the PipeWire session of the environment and creates the
  // node `node_name` offering `format`.
  static core::Expected<std::unique_ptr<PipeWireCamera>, std::string> Open(
      const std::string& node_name, Format format);
  PipeWireCamera(const PipeWireCamera&) = delete;
  PipeWireCamera& operator=(const PipeWireCamera&) = delete;
  ~PipeWireCamera();

  // Hands `frame` to the node; a consumer linked to it receives it in the
  // next graph cycle, which this call starts.
  void Publish(const Frame& frame);

  struct State;

 private:
  explicit PipeWireCamera(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tools::camera_host
