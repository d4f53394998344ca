// What a plug-in is given when it registers: the engine's messenger, its
// texture registrar (may be null) and a place to leave the plug-in object,
// which the registrar destroys when the engine shuts down.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "platform/embedding/binary_messenger.h"
#include "platform/embedding/texture_registrar.h"

extern "C" {
// The handle a plug-in's C registration export receives.
typedef struct VxPluginRegistrar* VxPluginRegistrarRef;
}

namespace platform::embedding {

class Plugin {
 public:
  virtual ~Plugin() = default;
};

// Made and owned by the engine, one per plug-in name. Platform thread.
class PluginRegistrar {
 public:
  PluginRegistrar(BinaryMessenger* messenger, TextureRegistrar* textures);
  PluginRegistrar(const PluginRegistrar&) = delete;
  PluginRegistrar& operator=(const PluginRegistrar&) = delete;
  ~PluginRegistrar();

  BinaryMessenger* messenger() const { return messenger_; }
  TextureRegistrar* texture_registrar() const { return textures_; }

  void AddPlugin(std::unique_ptr<Plugin> plugin);

  // Destroys the plug-ins, the last added first.
  void DestroyPlugins();

  VxPluginRegistrarRef handle() { return reinterpret_cast<VxPluginRegistrarRef>(this); }

 private:
  BinaryMessenger* messenger_;
  TextureRegistrar* textures_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
};

// Turns the C handle a registration export receives back into its
// registrar; nullptr for a handle that names no live registrar.
class PluginRegistrarManager {
 public:
  static PluginRegistrarManager* GetInstance();
  PluginRegistrar* GetRegistrar(VxPluginRegistrarRef ref);

 private:
  friend class PluginRegistrar;
  void add(PluginRegistrar* r);
  void remove(PluginRegistrar* r);

  std::mutex mutex_;
  std::set<PluginRegistrar*> live_;
};

}  // namespace platform::embedding
