// The plug-in library's registration export.
#include "plugin/vx_texture_plugin.h"

extern "C" __attribute__((visibility("default"))) void VxTexturePluginCApiRegisterWithRegistrar(
    VxPluginRegistrarRef registrar) {
  (void)vx_texture::RegisterWithRegistrar(registrar);
}
