// The camera host's PipeWire camera: a Video/Source node (media.role
// Camera, NV12) that other programs open like a webcam. The host pushes
// each sample: the node drives its graph, queuing each frame and starting
// a cycle; linked to a graph another node drives, its process callback
// hands out the newest frame.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/common/expected.h"
#include "tools/vx-camera-host/camera_session.h"

namespace tools::camera_host {

inline constexpr const char* kNodeDescription = "Vantorelix Camera";
// The node's node.name, the same at every start, so that a consumer can be
// pointed at it once ("target-object=vantorelix-camera"); a second host
// beside a running one takes the next free "vantorelix-camera-N".
inline constexpr const char* kNodeName = "vantorelix-camera";

// kNodeName, or the first of "kNodeName-2", "-3", ... not in `taken`.
std::string FreeNodeName(const std::set<std::string>& taken);

class PipeWireCamera {
 public:
  // Connects to the PipeWire session of the environment and creates the
  // node `node_name` (empty: the free one of FreeNodeName) offering
  // `format`. A daemon that goes away later (a restart, a crash) is tried
  // again every 200 ms, and the node is made again under the same name once
  // it answers.
  static core::Expected<std::unique_ptr<PipeWireCamera>, std::string> Open(
      std::string node_name, Format format);
  PipeWireCamera(const PipeWireCamera&) = delete;
  PipeWireCamera& operator=(const PipeWireCamera&) = delete;
  ~PipeWireCamera();

  // Hands `frame` to the node; a consumer linked to it receives it in the
  // next graph cycle, which this call starts. While the daemon is away the
  // frame is only kept.
  void Publish(const Frame& frame);

  struct State;

 private:
  explicit PipeWireCamera(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tools::camera_host
