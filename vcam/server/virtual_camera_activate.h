// The activation object the class factory hands out for anything but a
// media-source interface: an attribute store that makes a new media source
// on each ActivateObject and hands its items on to it.
#pragma once

#include "platform/com/guid.h"
#include "platform/com/hresult.h"
#include "platform/mf/attributes.h"

namespace vantorelix::winmf {

using AttributeStoreFactory = platform::com::HRESULT (*)(
    platform::mf::IMFAttributes** out, std::uint32_t initial_size);

// Builds an activation object whose store (from `create_store`) holds the
// source type and the friendly name, and asks it for `iid`. Without a store
// nothing is handed out: E_OUTOFMEMORY. Otherwise E_NOINTERFACE for an
// interface other than IUnknown, IMFAttributes or IMFActivate (the object
// is destroyed at once).
platform::com::HRESULT CreateVirtualCameraActivate(
    const platform::com::GUID& iid, void** out,
    AttributeStoreFactory create_store = platform::mf::MFCreateAttributes);

}  // namespace vantorelix::winmf
