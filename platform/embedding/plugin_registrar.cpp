/*
 * Keeps a registrar's plug-ins and a process-wide set of live registrars, so a C handle can be
 * checked before use. The constructor enters the registrar in the set. The destructor takes it out
 * before destroying the plug-ins, so its handle no longer resolves while their destructors run.
 */
#include "platform/embedding/plugin_registrar.h"

namespace platform::embedding {

PluginRegistrar::PluginRegistrar(BinaryMessenger* messenger, TextureRegistrar* textures)
    : messenger_(messenger), textures_(textures) {
  PluginRegistrarManager::GetInstance()->add(this);
}

PluginRegistrar::~PluginRegistrar() {
  PluginRegistrarManager::GetInstance()->remove(this);
  DestroyPlugins();
}

void PluginRegistrar::AddPlugin(std::unique_ptr<Plugin> plugin) {
  if (plugin) plugins_.push_back(std::move(plugin));
}

void PluginRegistrar::DestroyPlugins() {
  while (!plugins_.empty()) {
    auto last = std::move(plugins_.back());
    // Popped before it is destroyed, so a plug-in's destructor runs with the list already without
    // it.
    plugins_.pop_back();
    last.reset();
  }
}

PluginRegistrarManager* PluginRegistrarManager::GetInstance() {
  // Never destroyed: registrars may outlive static destruction order.
  static auto* manager = new PluginRegistrarManager();
  return manager;
}

PluginRegistrar* PluginRegistrarManager::GetRegistrar(VxPluginRegistrarRef ref) {
  auto* r = reinterpret_cast<PluginRegistrar*>(ref);
  std::lock_guard lock(mutex_);
  return live_.count(r) != 0 ? r : nullptr;
}

void PluginRegistrarManager::add(PluginRegistrar* r) {
  std::lock_guard lock(mutex_);
  live_.insert(r);
}

void PluginRegistrarManager::remove(PluginRegistrar* r) {
  std::lock_guard lock(mutex_);
  live_.erase(r);
}

}  // namespace platform::embedding
