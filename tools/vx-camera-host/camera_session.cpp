/*
 * Turns a class id into a running camera: the machine hive yields a server path, which is vetted
 * before anything is loaded, and the loaded module then leads through a class factory and an
 * activation object to a media source and its stream. Open returns only once the source is started
 * and the stream is in hand, which NextFrame relies on when it requests and copies one sample per
 * call. Close lets go of the objects before the module and also runs from the destructor. Errors
 * are texts that name the step that failed.
 */
#include "tools/vx-camera-host/camera_session.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstring>

#include "platform/registry/registry_hive.h"
#include "vcam/server/server_keys.h"

namespace tools::camera_host {

namespace fs = std::filesystem;
using namespace platform::mf;
using platform::com::ComPtr;
using platform::com::failed;
using platform::com::HRESULT;
using platform::com::IClassFactory;
using platform::com::IUnknown;
using platform::com::S_OK;

namespace {

// The cast matters because failure codes are negative as signed numbers: -2147467259 comes out as
// 0x80004005.
std::string Hr(const char* what, HRESULT hr) {
  return fmt::format("{} failed: 0x{:08X}", what,
                     static_cast<std::uint32_t>(hr));
}

}  // namespace

core::Expected<fs::path, std::string> FindServerFile(
    const platform::com::GUID& clsid) {
  const auto hive = platform::registry::RegistryHive::machine();
  const std::string key = vantorelix::winmf::ServerKeyPath(clsid);
  auto values = hive.read_trusted_key(key);
  if (!values)
    return core::unexpected(
        fmt::format("{} in the machine hive {}: {}", key,
                    hive.root() ? hive.root()->string() : "(none)",
                    to_text(values.error())));
  auto it = values->find("");
  if (it == values->end() || it->second.empty())
    return core::unexpected(fmt::format("{} names no server file", key));
  fs::path file = it->second;
  // A relative path would be resolved against the working directory, so the library loaded would
  // depend on where the host was started.
  if (!file.is_absolute())
    return core::unexpected(
        fmt::format("server path {} is not absolute", file.string()));
  // stat() follows links, so a link to a regular file gets past this test; the path check below is
  // what refuses it.
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return core::unexpected(
        fmt::format("server path {} is not a regular file", file.string()));
  // Loading runs the library's constructors: nobody but root or this user
  // may have been able to change it or the folders that lead to it.
  if (auto bad = platform::registry::first_untrusted_on_path(file))
    return core::unexpected(fmt::format(
        "server path {} is not trusted: {} is a symlink, another user's, or "
        "writable by group or others",
        file.string(), bad->string()));
  return file;
}

core::Expected<std::unique_ptr<CameraSession>, std::string> CameraSession::Open(
    const fs::path& server, const platform::com::GUID& clsid, Format format) {
  // Held by the owner from the start, so each early return below destroys the session and its
  // Close() releases whatever was acquired up to then.
  std::unique_ptr<CameraSession> owner(new CameraSession());
  CameraSession& s = *owner;
  auto module = platform::com::ComModule::load(server);
  if (!module) return core::unexpected(to_text(module.error()));
  s.module_.emplace(std::move(*module));
  s.format_ = format;

  ComPtr<IClassFactory> factory;
  HRESULT hr = s.module_->get_class_object(clsid, IClassFactory::IID,
                                           factory.put_void());
  if (failed(hr)) return core::unexpected(Hr("DllGetClassObject", hr));
  hr = factory->CreateInstance(nullptr, IMFActivate::IID,
                               s.activate_.put_void());
  if (failed(hr)) return core::unexpected(Hr("CreateInstance", hr));
  hr = s.activate_->ActivateObject(IMFMediaSource::IID, s.source_.put_void());
  if (failed(hr)) return core::unexpected(Hr("ActivateObject", hr));

  ComPtr<IMFPresentationDescriptor> pd;
  hr = s.source_->CreatePresentationDescriptor(pd.put());
  if (failed(hr))
    return core::unexpected(Hr("CreatePresentationDescriptor", hr));
  bool selected = false;
  ComPtr<IMFStreamDescriptor> sd;
  ComPtr<IMFMediaTypeHandler> handler;
  if (failed(pd->GetStreamDescriptorByIndex(0, &selected, sd.put())) ||
      failed(sd->GetMediaTypeHandler(handler.put())))
    return core::unexpected(std::string("the source describes no stream"));
  // Stays 0 if the count can't be read; the loop is then skipped and the error is that no such
  // format is offered.
  std::uint32_t count = 0;
  handler->GetMediaTypeCount(&count);
  ComPtr<IMFMediaType> chosen;
  for (std::uint32_t i = 0; i < count && !chosen; ++i) {
    ComPtr<IMFMediaType> t;
    std::uint32_t w = 0, h = 0, num = 0, den = 0;
    if (failed(handler->GetMediaTypeByIndex(i, t.put())) ||
        failed(MFGetAttributeSize(t.get(), MF_MT_FRAME_SIZE, &w, &h)) ||
        failed(MFGetAttributeRatio(t.get(), MF_MT_FRAME_RATE, &num, &den)))
      continue;
    // The rate is compared after integer division, so 30000/1001 counts as 29 and matches a
    // request for 29, not 30. Testing `den` first keeps a zero denominator out of the division.
    if (w == format.width && h == format.height && den &&
        num / den == format.fps)
      chosen = t;
  }
  if (!chosen)
    return core::unexpected(fmt::format("the source offers no {}x{} at {} fps",
                                        format.width, format.height,
                                        format.fps));
  // The choice is made on the descriptor that Start() receives, so it has to come before that
  // call.
  handler->SetCurrentMediaType(chosen.get());
  pd->SelectStream(0);
  hr = s.source_->Start(pd.get(), nullptr, nullptr);
  if (failed(hr)) return core::unexpected(Hr("Start", hr));

  // The source's queue holds MENewStream with the stream, then
  // MESourceStarted.
  while (!s.stream_) {
    ComPtr<IMFMediaEvent> ev;
    hr = s.source_->GetEvent(MF_EVENT_FLAG_NO_WAIT, ev.put());
    if (failed(hr)) return core::unexpected(Hr("reading MENewStream", hr));
    MediaEventType type = 0;
    ev->GetType(&type);
    if (type != MENewStream) continue;
    PropVariant v;
    ev->GetValue(&v);
    if (auto* u = std::get_if<ComPtr<IUnknown>>(&v.value)) u->as(&s.stream_);
  }
  return owner;
}

core::Expected<void, std::string> CameraSession::NextFrame(Frame& out) {
  HRESULT hr = stream_->RequestSample(nullptr);
  if (failed(hr)) return core::unexpected(Hr("RequestSample", hr));
  while (true) {
    ComPtr<IMFMediaEvent> ev;
    // With no flags the read blocks until an event arrives, unlike the one in Open, so a paced
    // source sets the speed of the caller's loop.
    hr = stream_->GetEvent(0, ev.put());
    if (failed(hr)) return core::unexpected(Hr("GetEvent", hr));
    MediaEventType type = 0;
    ev->GetType(&type);
    if (type != MEMediaSample) continue;
    PropVariant v;
    ev->GetValue(&v);
    ComPtr<IMFSample> sample;
    if (auto* u = std::get_if<ComPtr<IUnknown>>(&v.value)) u->as(&sample);
    if (!sample)
      return core::unexpected(std::string("a sample event without a sample"));
    // `out` is filled step by step from here, so after a later error it may mix the new time with
    // old pixels; use it only on success.
    sample->GetSampleTime(&out.time_100ns);
    ComPtr<IMFMediaBuffer> buffer;
    if (failed(sample->GetBufferByIndex(0, buffer.put())))
      return core::unexpected(std::string("a sample without a buffer"));
    out.width = format_.width;
    out.height = format_.height;
    // NV12 takes one luma byte per pixel and half as much chroma: 1280x720 gives 921600 + 460800 =
    // 1382400 bytes. Widening the first factor keeps the product from wrapping at 32 bits.
    const std::size_t size = std::size_t{out.width} * out.height * 3 / 2;
    out.nv12.resize(size);
    ComPtr<IMF2DBuffer> b2;
    // A 2D buffer may pad its rows, and the contiguous copy leaves the padding out. Other buffers
    // are locked and copied as they are.
    if (buffer.as(&b2) == S_OK) {
      hr = b2->ContiguousCopyTo(out.nv12.data(),
                                static_cast<std::uint32_t>(size));
      if (failed(hr)) return core::unexpected(Hr("ContiguousCopyTo", hr));
    } else {
      std::uint8_t* p = nullptr;
      std::uint32_t len = 0;
      // A buffer that is too short was still locked, so it must be unlocked before leaving; `p`
      // stays null when the lock itself gave nothing.
      if (failed(buffer->Lock(&p, nullptr, &len)) || len < size) {
        if (p) buffer->Unlock();
        return core::unexpected(
            std::string("a sample shorter than its format"));
      }
      std::memcpy(out.nv12.data(), p, size);
      buffer->Unlock();
    }
    return {};
  }
}

bool CameraSession::Close() {
  // No module means nothing was loaded or an earlier call already closed the session, so calling
  // again is harmless.
  if (!module_) return true;
  if (source_) {
    source_->Stop();
    source_->Shutdown();
  }
  // These references go before the unload question, since objects still held here would keep the
  // server in use. The module goes last because the objects' code lives in its library.
  stream_.reset();
  source_.reset();
  if (activate_) activate_->ShutdownObject();
  activate_.reset();
  bool unloadable = module_->can_unload_now() == S_OK;
  module_.reset();
  return unloadable;
}

CameraSession::~CameraSession() { Close(); }

}  // namespace tools::camera_host
