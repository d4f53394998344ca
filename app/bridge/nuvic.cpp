/*
 * Finds and opens the core library, checks that its layout matches the app's, and turns typed
 * calls into byte messages. A call packs its arguments in an ArgumentBuffer; sync decodes the
 * reply on the spot, while async opens a port in the PortTable and suspends until a core thread
 * posts to it and the UI thread resumes the task. The loader must succeed before api() gives out
 * the call object. One mutex guards the table, and tasks are resumed with it unlocked. At quit the
 * core's shutdown hook runs first, then close_all ends the calls still open.
 */
#include "app/bridge/nuvic.h"

#include <dlfcn.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>

namespace app::bridge {

namespace fs = std::filesystem;
using Kind = CallError::Kind;

// ---- locating and loading ------------------------------------------------

namespace {
constexpr const char* kLibraryName = "libvx_ffi.so";
const QString kShutDownText = QStringLiteral("the core bridge has shut down");
// Set only after init has gone through and never cleared, so the library stays loaded from then
// on. No lock guards it: set-up belongs on one thread.
bool g_initialized = false;
}  // namespace

// The order is the precedence: a library beside the executable wins over one in the setting. An
// empty setting counts as none, since joined to the file name it would give a relative path and so
// search the current directory.
std::vector<LibraryCandidate> desktopLibraryCandidates(const fs::path& exe_dir,
                                                       const char* dir_setting) {
  std::vector<LibraryCandidate> out;
  if (!exe_dir.empty()) {
    out.push_back({exe_dir / kLibraryName, QStringLiteral("next to the executable")});
  }
  if (dir_setting != nullptr && *dir_setting != '\0') {
    out.push_back({fs::path(dir_setting) / kLibraryName, QStringLiteral("in VX_FFI_DIR")});
  }
  return out;
}

// There are three outcomes: an error, a candidate, or an empty optional, which sends
// ensureInitialized to the system's search. A file that is merely absent leaves ec clear and the
// loop goes on. A path that cannot be examined, such as one in a folder without search permission,
// sets ec and ends the search, rather than quietly loading another copy.
CallResult<std::optional<LibraryCandidate>> locateDesktopLibrary(const fs::path& exe_dir,
                                                                 const char* dir_setting) {
  for (auto& c : desktopLibraryCandidates(exe_dir, dir_setting)) {
    std::error_code ec;
    const bool there = fs::exists(c.path, ec);
    if (ec) {
      return call_error(Kind::Load, QStringLiteral("cannot look for the core library at %1: %2")
                                        .arg(QString::fromStdString(c.path.string()),
                                             QString::fromStdString(ec.message())));
    }
    if (there) {
      c.how += QStringLiteral(" (%1)").arg(QString::fromStdString(c.path.string()));
      return std::optional<LibraryCandidate>(std::move(c));
    }
  }
  return std::optional<LibraryCandidate>();
}

namespace {

// An unreadable link gives an empty path, which desktopLibraryCandidates leaves out, so the search
// goes on with the setting alone.
fs::path executable_dir() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe.parent_path();
}

// ---- reply ports -----------------------------------------------------------

// A posted reply: the core's bytes, released once when this goes.
struct PostedReply {
  std::uint8_t* bytes = nullptr;
  std::int32_t length = 0;
  // Null means there is nothing to give back: post clears it when it returns false, because the
  // bytes then stay with the core.
  BridgeReleaseFn release = nullptr;
  PostedReply() = default;
  PostedReply(const PostedReply&) = delete;
  PostedReply& operator=(const PostedReply&) = delete;
  ~PostedReply() {
    if (release != nullptr) release(bytes, length);
  }
};

struct PortWaiter {
  // Empty until the call suspends, and emptied again just before the resume, so that one
  // suspension is resumed once. The table and the suspended call share this struct.
  std::coroutine_handle<> waiter;
  std::shared_ptr<PostedReply> reply;
  // The core stopped posting before it answered.
  bool orphaned = false;
};

// Open one-shot ports; the posting function runs on the core's worker
// threads and hands each reply to the UI thread.
class PortTable {
 public:
  // Never destroyed, so a core thread that posts while the program's statics are torn down still
  // finds the mutex and the maps.
  static PortTable& get() {
    static auto* table = new PortTable();
    return *table;
  }
  // `r` (owned; close_all deletes it) lives on the UI thread; the replies
  // are queued to it.
  void set_receiver(QObject* r) {
    std::lock_guard lock(mutex_);
    receiver_ = r;
  }
  // Must come before the dispatch: a worker may post before dispatch_async has even returned, and
  // post refuses a port that is not in waiting_. Ports count up from 1 and are not reused.
  std::int64_t open(std::shared_ptr<PortWaiter> w) {
    std::lock_guard lock(mutex_);
    const auto port = next_++;
    waiting_[port] = std::move(w);
    return port;
  }
  // UI thread, once the core posts no more: the replies that arrived go to
  // their waiters, and every call still open ends without one, so that no
  // waiting task is left suspended for good.
  void close_all() {
    std::map<std::int64_t, std::shared_ptr<PortWaiter>> orphans;
    QObject* receiver = nullptr;
    {
      // These change under one lock, so a post either got in earlier and left its reply in ready_,
      // or comes later and is refused. Tasks are resumed only after the lock is gone, since a
      // resumed one may call closed() or open() and would deadlock on the mutex.
      std::lock_guard lock(mutex_);
      closed_ = true;
      receiver = std::exchange(receiver_, nullptr);
      orphans.swap(waiting_);
    }
    // Answered calls go first: their wake-ups may still sit in the event queue, and deleting the
    // receiver below discards those.
    deliver_ready();
    for (auto& [port, w] : orphans) {
      // The reply stays null, which async turns into the shut-down error. The flag serves a call
      // that has not suspended yet and so has no handle to resume.
      w->orphaned = true;
      if (auto h = std::exchange(w->waiter, {})) h.resume();
    }
    delete receiver;
  }
  // UI thread: set by close_all for good.
  bool closed() {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  // The result settles who owns `bytes`: after true they are the app's, to be given back through
  // `release`; after false they are still the core's and must not be released here.
  bool post(std::int64_t port, std::uint8_t* bytes, std::int32_t length, BridgeReleaseFn release) {
    auto reply = std::make_shared<PostedReply>();
    reply->bytes = bytes;
    reply->length = length;
    reply->release = release;
    QPointer<QObject> receiver;
    {
      std::lock_guard lock(mutex_);
      auto it = waiting_.find(port);
      // Taking the entry out below makes a port one-shot, so a second reply to the same port ends
      // here, as does one that comes after close_all.
      if (it == waiting_.end() || receiver_ == nullptr) {
        reply->release = nullptr;  // the core keeps its bytes
        return false;
      }
      // The waiter moves from waiting_ to ready_ under the same lock, so close_all cannot catch a
      // call between the two.
      ready_.emplace_back(std::move(it->second), reply);
      waiting_.erase(it);
      receiver = receiver_;
    }
    // The reply itself goes through ready_ under the mutex; the queued call
    // carries nothing, only wakes the UI thread to take it.
    const bool queued = QMetaObject::invokeMethod(
        receiver.data(), [] { PortTable::get().deliver_ready(); }, Qt::QueuedConnection);
    if (!queued) {
      std::lock_guard lock(mutex_);
      for (auto it = ready_.begin(); it != ready_.end(); ++it) {
        if (it->second == reply) {
          ready_.erase(it);
          break;
        }
      }
      reply->release = nullptr;
    }
    return queued;
  }
  // UI thread: hands each posted reply to its waiter.
  void deliver_ready() {
    // Takes the whole queue at once, so wake-ups and replies need not pair up: when three replies
    // are posted before the UI thread gets a turn, the first wake-up delivers all three and the
    // other two find nothing. The swap also lets go of the mutex before any task is resumed, as
    // that task may open a new port.
    std::deque<std::pair<std::shared_ptr<PortWaiter>, std::shared_ptr<PostedReply>>> batch;
    {
      std::lock_guard lock(mutex_);
      batch.swap(ready_);
    }
    for (auto& [w, reply] : batch) {
      // The reply is in place before the resume, because await_resume takes it at once.
      w->reply = std::move(reply);
      if (auto h = std::exchange(w->waiter, {})) h.resume();
    }
  }

 private:
  std::mutex mutex_;
  QObject* receiver_ = nullptr;
  bool closed_ = false;
  std::map<std::int64_t, std::shared_ptr<PortWaiter>> waiting_;
  std::deque<std::pair<std::shared_ptr<PortWaiter>, std::shared_ptr<PostedReply>>> ready_;
  std::int64_t next_ = 1;
};

// The core calls back through a plain function pointer with no context argument, which is why the
// table has to be reachable globally.
bool post_reply(std::int64_t port, std::uint8_t* bytes, std::int32_t length,
                BridgeReleaseFn release) {
  return PortTable::get().post(port, bytes, length, release);
}

struct PortAwaiter {
  std::shared_ptr<PortWaiter> w;
  // True when the answer or the end of the bridge came before the co_await; suspending then would
  // wait for a resume that has already gone by.
  bool await_ready() const noexcept { return w->reply != nullptr || w->orphaned; }
  void await_suspend(std::coroutine_handle<> h) noexcept { w->waiter = h; }
  std::shared_ptr<PostedReply> await_resume() { return std::move(w->reply); }
};

}  // namespace

bool VantorelixCoreLoader::isInitialized() { return g_initialized; }

// A failed attempt leaves g_initialized false and no library open, so the call can be repeated,
// for instance once the file is in place.
CallResult<void> VantorelixCoreLoader::ensureInitialized() {
  if (g_initialized) return {};
  auto found = locateDesktopLibrary(executable_dir(), std::getenv("VX_FFI_DIR"));
  if (!found) return core::unexpected(found.error());
  void* handle = nullptr;
  QString how;
  if (*found) {
    const auto& c = **found;
    // RTLD_NOW makes an unresolved function fail here, with a message, instead of at its first
    // call. RTLD_LOCAL keeps the core's symbols out of the lookups of libraries loaded later.
    handle = ::dlopen(c.path.c_str(), RTLD_NOW | RTLD_LOCAL);
    how = c.how;
  } else {
    // A name without a slash makes dlopen go through the system's search path.
    handle = ::dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
    how = QStringLiteral("by the system's library search (%1)").arg(QLatin1String(kLibraryName));
  }
  if (handle == nullptr) {
    // dlerror gives its message once and then clears it, so it is read a single time, right after
    // the failure.
    const char* why = ::dlerror();
    return call_error(Kind::Load, QStringLiteral("cannot load the core library %1: %2")
                                      .arg(how, QString::fromUtf8(why != nullptr ? why : "unknown error")));
  }
  // init keeps nothing of the handle when it fails, so it can be closed here and a later attempt
  // loads the file afresh.
  auto r = VantorelixNuvic::instance().init(handle, how);
  if (!r) {
    ::dlclose(handle);
    return r;
  }
  g_initialized = true;
  return {};
}

VantorelixNuvic& VantorelixNuvic::instance() {
  static auto* nuvic = new VantorelixNuvic();
  return *nuvic;
}

// api_ is set at the very end of init, so a caller gets either a fully bound bridge or this error.
// The object is not freed, so the pointer may be kept.
CallResult<VantorelixNuvicApi*> VantorelixNuvic::api() {
  if (api_ == nullptr) {
    return call_error(Kind::State, QStringLiteral("the core bridge has not been initialised"));
  }
  return api_;
}

// The steps that can fail come before the first lasting one. Until the receiver is created only
// locals of this method change, and the core has no pointer into the app, so an early return
// leaves the caller free to close the library.
CallResult<void> VantorelixNuvic::init(void* handle, const QString& how) {
  VantorelixNuvicWire w;
  QString missing;
  auto bind = [&](auto& slot, const char* name) {
    // The cast takes the signature from the slot's type. dlsym knows only names, so a slot
    // declared wrongly would bind without complaint and go wrong when called.
    void* sym = ::dlsym(handle, name);
    if (sym == nullptr && missing.isEmpty()) missing = QLatin1String(name);
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(sym);
  };
  // The hash is bound and compared alone, before the other exports: in a library with another
  // layout those may be missing or take different arguments, and the mismatch is the clearer
  // report.
  bind(w.content_hash, "bridge_content_hash");
  if (w.content_hash == nullptr) {
    return call_error(Kind::Lookup, QStringLiteral("the core library found %1 has no export %2")
                                        .arg(how, missing));
  }
  const std::int32_t theirs = w.content_hash();
  if (theirs != BRIDGE_CONTENT_HASH) {
    return call_error(Kind::ContentHash,
                      QStringLiteral("Bridge content hash mismatch: the app has %1, the core library "
                                     "found %2 has %3. The app and the core library are out of "
                                     "sync; build both from the same sources.")
                          .arg(std::int32_t(BRIDGE_CONTENT_HASH))
                          .arg(how)
                          .arg(theirs));
  }
  bind(w.dispatch_sync, "bridge_dispatch_sync");
  bind(w.dispatch_async, "bridge_dispatch_async");
  bind(w.allocate_buffer, "bridge_allocate_buffer");
  bind(w.resize_buffer, "bridge_resize_buffer");
  bind(w.release_sync_reply, "bridge_release_sync_reply");
  bind(w.register_post_function, "bridge_register_post_function");
  bind(w.init_messaging, "bridge_init_messaging");
  bind(w.create_shutdown_hook, "bridge_create_shutdown_hook");
  // One check serves the eight binds above, as `missing` keeps the first name that failed. None of
  // those pointers may be called before it.
  if (!missing.isEmpty()) {
    return call_error(Kind::Lookup, QStringLiteral("the core library found %1 has no export %2")
                                        .arg(how, missing));
  }
  if (!w.init_messaging(BRIDGE_MESSAGING_API_VERSION)) {
    return call_error(Kind::Lookup, QStringLiteral("the core library found %1 does not speak "
                                                   "posting interface %2")
                                        .arg(how)
                                        .arg(BRIDGE_MESSAGING_API_VERSION));
  }
  // Replies are resumed on the thread that set the bridge up (the UI's).
  auto* receiver = new QObject();
  // A queued call runs on the thread its receiver belongs to. With an application object that is
  // the application's thread, whichever thread called init; without one it is the calling thread,
  // which must then run an event loop for replies to arrive.
  if (QCoreApplication::instance() != nullptr) {
    receiver->moveToThread(QCoreApplication::instance()->thread());
  }
  // The receiver goes in before the core learns of post_reply, since post refuses replies while
  // there is none.
  PortTable::get().set_receiver(receiver);
  w.register_post_function(&post_reply);
  // The QCoreApplication must exist by now for this to be connected. The hook runs before
  // close_all, which counts on the core posting no more. Both run on aboutToQuit, while the
  // application object is still there for the tasks that close_all resumes.
  if (auto hook = w.create_shutdown_hook(); hook != nullptr && QCoreApplication::instance()) {
    QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, [hook] {
      hook();
      PortTable::get().close_all();
    });
  }
  handle_ = handle;
  how_ = how;
  wire_ = w;
  api_ = new VantorelixNuvicApi(wire_);
  return {};
}

// ---- calls -----------------------------------------------------------------

template <class T>
CallResult<T> VantorelixNuvicApi::sync(FunctionId id, ArgumentBuffer a, Decoder<T> decode) {
  // A buffer that failed while it was filled is noticed here, before the dispatch. The core gets
  // both the allocated size and the bytes written: for initCore, the name "Cam" without a folder
  // takes 4 + 3 + 1 bytes and passes 8 and 8, while "Cam1" takes 9 and passes 16 and 9.
  auto h = a.hand_over();
  if (!h) return core::unexpected(h.error());
  const BridgeSyncReply reply =
      wire_.dispatch_sync(static_cast<std::int32_t>(id), h->data, h->size, h->length);
  // Decoding comes before the release because the bytes are the core's memory, so the result must
  // not point into them. A negative length is read as an empty reply.
  auto out = decode_reply<T>(
      {reply.bytes, reply.length > 0 ? static_cast<std::size_t>(reply.length) : 0}, decode);
  wire_.release_sync_reply(reply);
  return out;
}

// A task starts at once, so the request has normally gone to the core by the time the caller gets
// the task, awaited or not. The parameters are taken by value because the coroutine outlives the
// statement that started it.
template <class T>
async::Task<CallResult<T>> VantorelixNuvicApi::async(FunctionId id, ArgumentBuffer a,
                                                     Decoder<T> decode) {
  // After the shutdown nothing would answer.
  if (PortTable::get().closed()) co_return call_error(Kind::State, kShutDownText);
  // Handed over before the port is opened, so that a failed buffer leaves no port waiting for an
  // answer that cannot come.
  auto h = a.hand_over();
  if (!h) co_return core::unexpected(h.error());
  auto waiter = std::make_shared<PortWaiter>();
  const auto port = PortTable::get().open(waiter);
  wire_.dispatch_async(static_cast<std::int32_t>(id), port, h->data, h->size, h->length);
  PortAwaiter awaiter{waiter};
  auto reply = co_await awaiter;
  // Null comes from close_all, which resumes the call without an answer.
  if (!reply) co_return call_error(Kind::State, kShutDownText);
  // `reply` is a local of this coroutine and goes only after the decoding, so the bytes are still
  // there to read.
  co_return decode_reply<T>(
      {reply->bytes, reply->length > 0 ? static_cast<std::size_t>(reply->length) : 0}, decode);
}

namespace {

using Api = VantorelixNuvicApi;

// These share the one signature that sync and async take as a decoder; the list versions also bind
// the decoder of the element.
CallResult<void> decode_nothing(ReplyReader&) { return {}; }
CallResult<bool> decode_bool(ReplyReader& r) { return r.boolean(); }
CallResult<std::uint16_t> decode_u16(ReplyReader& r) { return r.u16(); }
CallResult<std::vector<CameraSlotInfo>> decode_slots(ReplyReader& r) {
  return decode_list<CameraSlotInfo>(r, &decode_slot, 35);
}
CallResult<std::vector<ConnectedDeviceInfo>> decode_connected_list(ReplyReader& r) {
  return decode_list<ConnectedDeviceInfo>(r, &decode_connected, 45);
}
CallResult<std::vector<TrustedDeviceInfo>> decode_trusted_list(ReplyReader& r) {
  return decode_list<TrustedDeviceInfo>(r, &decode_trusted, 28);
}
CallResult<std::vector<PendingConnectionRequestInfo>> decode_pending_list(ReplyReader& r) {
  return decode_list<PendingConnectionRequestInfo>(r, &decode_pending, 33);
}
CallResult<std::vector<UsbPhoneInfo>> decode_usb_list(ReplyReader& r) {
  return decode_list<UsbPhoneInfo>(r, &decode_usb_phone, 20);
}

// A value for an integer wire type, refused (never cut) when out of range.
template <class U>
CallResult<U> in_range(std::int64_t v, const char* what) {
  // Cutting would silently name something else: slot 300 stored in 8 bits becomes slot 44. For a
  // port, 65535 passes, while 65536 and -1 are refused.
  if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<U>::max()) {
    return call_error(Kind::Argument, QStringLiteral("%1 %2 is out of range (0 to %3)")
                                          .arg(QLatin1String(what))
                                          .arg(v)
                                          .arg(std::numeric_limits<U>::max()));
  }
  return static_cast<U>(v);
}
template <class U>
CallResult<std::optional<U>> in_range(std::optional<std::int64_t> v, const char* what) {
  // An absent value is valid and stays absent. The result has two layers, an error outside and
  // "not given" inside, so callers test the first and pass the second on to put_optional.
  if (!v) return std::optional<U>();
  auto r = in_range<U>(*v, what);
  if (!r) return core::unexpected(r.error());
  return std::optional<U>(*r);
}

// put_optional calls its second argument as put(buffer, value), which a pointer to a member
// function does not allow, hence these free functions.
void put_u8(ArgumentBuffer& b, std::uint8_t v) { b.put_u8(v); }
void put_u16(ArgumentBuffer& b, std::uint16_t v) { b.put_u16(v); }
void put_bool(ArgumentBuffer& b, bool v) { b.put_bool(v); }
void put_text(ArgumentBuffer& b, const QString& v) { b.put_text(v); }
void put_f32(ArgumentBuffer& b, double v) { b.put_f32(v); }

}  // namespace

// Stops the build when a function's mode is no longer the one its method was written for. It does
// not look at the method's body, so the mode named here and the use of sync or async must be
// changed together.
#define VX_EXPECT_MODE(fn, m) static_assert(mode_of(FunctionId::fn) == CallMode::m)

CallResult<CoreInfo> Api::initCore(const QString& device_name,
                                   const std::optional<QString>& storage_dir) {
  VX_EXPECT_MODE(init_core, Sync);
  // Apart from the flag of an optional and the count of a text, nothing on the wire says what a
  // value is. The puts here and in the methods below must keep the order in which the core reads
  // them; a swap of two texts would still compile.
  auto a = args();
  a.put_text(device_name);
  a.put_optional(storage_dir, put_text);
  return sync<CoreInfo>(FunctionId::init_core, std::move(a), &decode_core_info);
}

async::Task<CallResult<std::uint16_t>> Api::startDesktopReceiver(std::int64_t port) {
  VX_EXPECT_MODE(start_desktop_receiver, Async);
  auto p = in_range<std::uint16_t>(port, "port");
  // A refused port ends the task before its first wait, so the caller gets one that is already
  // done and holds the error.
  if (!p) co_return core::unexpected(p.error());
  auto a = args();
  a.put_u16(*p);
  auto call = async<std::uint16_t>(FunctionId::start_desktop_receiver, std::move(a), &decode_u16);
  co_return co_await call;
}

async::Task<CallResult<void>> Api::stopDesktopReceiver() {
  VX_EXPECT_MODE(stop_desktop_receiver, Async);
  auto call = async<void>(FunctionId::stop_desktop_receiver, args(), &decode_nothing);
  co_return co_await call;
}

async::Task<CallResult<PairingQrInfo>> Api::createPairingQr(std::optional<std::int64_t> port) {
  VX_EXPECT_MODE(create_pairing_qr, Async);
  auto p = in_range<std::uint16_t>(port, "port");
  if (!p) co_return core::unexpected(p.error());
  auto a = args();
  // No port goes out as the single byte 0; port 8080 goes out as 1, then 90 1F.
  a.put_optional(*p, put_u16);
  auto call = async<PairingQrInfo>(FunctionId::create_pairing_qr, std::move(a), &decode_pairing_qr);
  co_return co_await call;
}

CallResult<SessionStatusSnapshot> Api::getSessionStatus() {
  VX_EXPECT_MODE(get_session_status, Sync);
  return sync<SessionStatusSnapshot>(FunctionId::get_session_status, args(), &decode_session);
}

CallResult<std::vector<CameraSlotInfo>> Api::getMultiCamSlots() {
  VX_EXPECT_MODE(get_multi_cam_slots, Sync);
  return sync<std::vector<CameraSlotInfo>>(FunctionId::get_multi_cam_slots, args(), &decode_slots);
}

CallResult<std::vector<ConnectedDeviceInfo>> Api::getConnectedDevices() {
  VX_EXPECT_MODE(get_connected_devices, Sync);
  return sync<std::vector<ConnectedDeviceInfo>>(FunctionId::get_connected_devices, args(),
                                                &decode_connected_list);
}

CallResult<std::vector<TrustedDeviceInfo>> Api::getTrustedDevices() {
  VX_EXPECT_MODE(get_trusted_devices, Sync);
  return sync<std::vector<TrustedDeviceInfo>>(FunctionId::get_trusted_devices, args(),
                                              &decode_trusted_list);
}

// The bool is the core's answer, while a call that failed is an error in the CallResult, so a
// caller has to look at both.
CallResult<bool> Api::revokeTrustedDevice(const QString& device_id) {
  VX_EXPECT_MODE(revoke_trusted_device, Sync);
  auto a = args();
  a.put_text(device_id);
  return sync<bool>(FunctionId::revoke_trusted_device, std::move(a), &decode_bool);
}

CallResult<bool> Api::getAutoAcceptTrusted() {
  VX_EXPECT_MODE(get_auto_accept_trusted, Sync);
  return sync<bool>(FunctionId::get_auto_accept_trusted, args(), &decode_bool);
}

CallResult<bool> Api::setAutoAcceptTrusted(bool enabled) {
  VX_EXPECT_MODE(set_auto_accept_trusted, Sync);
  auto a = args();
  a.put_bool(enabled);
  return sync<bool>(FunctionId::set_auto_accept_trusted, std::move(a), &decode_bool);
}

CallResult<std::vector<PendingConnectionRequestInfo>> Api::getPendingConnectionRequests() {
  VX_EXPECT_MODE(get_pending_connection_requests, Sync);
  return sync<std::vector<PendingConnectionRequestInfo>>(FunctionId::get_pending_connection_requests,
                                                         args(), &decode_pending_list);
}

CallResult<void> Api::respondConnectionRequest(std::uint64_t request_id, const QString& decision) {
  VX_EXPECT_MODE(respond_connection_request, Sync);
  auto a = args();
  // The id fills its wire type exactly and needs no range check. The decision is sent as it is;
  // nothing here checks its wording.
  a.put_u64(request_id);
  a.put_text(decision);
  return sync<void>(FunctionId::respond_connection_request, std::move(a), &decode_nothing);
}

// The UI thread is free during the scan: the task suspends, and the list arrives on a later turn
// of the event loop.
async::Task<CallResult<std::vector<UsbPhoneInfo>>> Api::scanUsbPhones() {
  VX_EXPECT_MODE(scan_usb_phones, Async);
  auto call = async<std::vector<UsbPhoneInfo>>(FunctionId::scan_usb_phones, args(),
                                                      &decode_usb_list);
  co_return co_await call;
}

CallResult<SessionStatusSnapshot> Api::setAudioSourceSlot(std::optional<std::int64_t> slot) {
  VX_EXPECT_MODE(set_audio_source_slot, Sync);
  auto s = in_range<std::uint8_t>(slot, "slot");
  if (!s) return core::unexpected(s.error());
  auto a = args();
  // No slot and slot 0 are different requests: the first goes out as the byte 0, the second as 1,
  // 0.
  a.put_optional(*s, put_u8);
  return sync<SessionStatusSnapshot>(FunctionId::set_audio_source_slot, std::move(a), &decode_session);
}

CallResult<SessionStatusSnapshot> Api::disconnectConnectedDevice(std::int64_t slot) {
  VX_EXPECT_MODE(disconnect_connected_device, Sync);
  auto s = in_range<std::uint8_t>(slot, "slot");
  if (!s) return core::unexpected(s.error());
  auto a = args();
  // The slot is required here and goes out as one bare byte, without the flag byte of an optional
  // one.
  a.put_u8(*s);
  return sync<SessionStatusSnapshot>(FunctionId::disconnect_connected_device, std::move(a),
                                     &decode_session);
}

CallResult<SessionStatusSnapshot> Api::setMultiCamLayout(const QString& layout_mode,
                                                         std::optional<std::int64_t> primary_slot,
                                                         std::optional<std::int64_t> secondary_slot) {
  VX_EXPECT_MODE(set_multi_cam_layout, Sync);
  // Both slots are checked before a buffer is made. When both are out of range, the error names
  // the primary one.
  auto p = in_range<std::uint8_t>(primary_slot, "primary slot");
  if (!p) return core::unexpected(p.error());
  auto s = in_range<std::uint8_t>(secondary_slot, "secondary slot");
  if (!s) return core::unexpected(s.error());
  auto a = args();
  a.put_text(layout_mode);
  a.put_optional(*p, put_u8);
  a.put_optional(*s, put_u8);
  return sync<SessionStatusSnapshot>(FunctionId::set_multi_cam_layout, std::move(a), &decode_session);
}

CallResult<SessionStatusSnapshot> Api::updateStudioControl(const StudioControl& c) {
  VX_EXPECT_MODE(update_studio_control, Sync);
  auto slot = in_range<std::uint8_t>(c.activeCameraSlot, "active camera slot");
  if (!slot) return core::unexpected(slot.error());
  auto fps = in_range<std::uint8_t>(c.fpsTarget, "fps target");
  if (!fps) return core::unexpected(fps.error());
  auto a = args();
  // Each field costs at least its flag byte, so even an update with nothing set takes 10 bytes and
  // grows the buffer from 8 to 16. Six neighbours share the type bool, so the compiler will not
  // notice two of them changing places.
  a.put_optional(c.privacyShutter, put_bool);
  a.put_optional(c.mirrorHorizontal, put_bool);
  a.put_optional(c.oledBatterySaver, put_bool);
  a.put_optional(c.virtualCameraActive, put_bool);
  a.put_optional(c.virtualMicActive, put_bool);
  a.put_optional(c.aiNoiseCancellation, put_bool);
  a.put_optional(*slot, put_u8);
  a.put_optional(c.activeLens, put_text);
  a.put_optional(c.resolutionLabel, put_text);
  a.put_optional(*fps, put_u8);
  return sync<SessionStatusSnapshot>(FunctionId::update_studio_control, std::move(a), &decode_session);
}

CallResult<StudioFxSnapshot> Api::getStudioFx() {
  VX_EXPECT_MODE(get_studio_fx, Sync);
  return sync<StudioFxSnapshot>(FunctionId::get_studio_fx, args(), &decode_fx);
}

CallResult<StudioFxSnapshot> Api::updateStudioFx(const StudioFx& fx) {
  VX_EXPECT_MODE(update_studio_fx, Sync);
  auto a = args();
  // The list holds pointers, so no field is copied, and its order is the wire order. With nothing
  // set the eight flags fill the first 8 bytes exactly; with all set the message takes 8 × 5 = 40
  // bytes.
  for (const auto* v : {&fx.exposureEv, &fx.contrast, &fx.saturation, &fx.temperature, &fx.tint,
                        &fx.bokehStrength, &fx.zoom, &fx.lutIntensity}) {
    a.put_optional(*v, put_f32);
  }
  return sync<StudioFxSnapshot>(FunctionId::update_studio_fx, std::move(a), &decode_fx);
}

CallResult<StudioFxSnapshot> Api::loadCubeLut(const QString& cube_text) {
  VX_EXPECT_MODE(load_cube_lut, Sync);
  auto a = args();
  // The whole text travels in one message, and the caller waits for the reply. A text of 100,000
  // bytes needs 100,004 with its count, more than twice the first 8, so the buffer grows to that
  // size in one step.
  a.put_text(cube_text);
  return sync<StudioFxSnapshot>(FunctionId::load_cube_lut, std::move(a), &decode_fx);
}

}  // namespace app::bridge
