// The plug-in library's registration export.
#include <exception>

#include "platform/embedding/plugin_registrar.h"
#include "plugin/vx_texture_plugin.h"

extern "C" __attribute__((visibility("default"))) void VxTexturePluginCApiRegisterWithRegistrar(
    VxPluginRegistrarRef registrar) {
  // Nothing may escape into the engine: a plug-in that cannot be built is
  // simply not registered.
  try {
    auto* r = platform::embedding::PluginRegistrarManager::GetInstance()->GetRegistrar(registrar);
    if (r != nullptr) vx_texture::VxTexturePlugin::AttachToRegistrar(r);
  } catch (const std::exception&) {
  }
}
