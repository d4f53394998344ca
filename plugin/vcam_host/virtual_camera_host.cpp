/*
 * Runs a virtual camera through a library opened at run time, and has the COM server behind it
 * installed. A start resolves the library's entry points, creates a camera for the server's CLSID
 * and starts it; the matching stop also cleans up after a start that failed part way. The driver
 * status is worked out from the server path in the machine hive and a digest comparison with the
 * server shipped beside the program. Registration passes file digests to an elevated set-up,
 * checks the machine hive, copies the keys to the user's hive, lets the caller reopen its ring and
 * starts the camera.
 */
#include "plugin/vcam_host/virtual_camera_host.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <nettle/sha2.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "core/common/file_io.h"
#include "platform/com/guid.h"
#include "platform/registry/registry_hive.h"
#include "vcam/server/server_keys.h"

namespace vx_texture {

namespace {

namespace fs = std::filesystem;
namespace com = platform::com;
namespace elevate = platform::elevate;

constexpr std::size_t kHashBlock = 16'384;

// Whether `path` lies under $ProgramData, where an earlier version put the
// server (compared by components, after removing "." and "..").
bool UnderProgramData(const fs::path& path) {
  const char* base = std::getenv("ProgramData");
  if (!base || !*base) return false;
  fs::path root = fs::path(base).lexically_normal();
  fs::path p = path.lexically_normal();
  // With a root of /data, /data/x/../s.so gives "s.so" and counts as under it, while
  // /database/s.so gives "../database/s.so" and does not. Comparing text prefixes would take both.
  // The root itself gives "." and is excluded.
  auto rel = p.lexically_relative(root);
  return !rel.empty() && *rel.begin() != ".." && rel != ".";
}

bool Exists(const fs::path& p) {
  // The error_code overload makes a failed lookup count as absent instead of throwing.
  std::error_code ec;
  return fs::exists(p, ec);
}

// A bare name is looked for beside the program first, as its RUNPATH
// would have it (a sanitizer's dlopen wrapper hides the caller's RUNPATH).
void* OpenApiLibrary(const std::string& name) {
  if (name.find('/') == std::string::npos) {
    std::error_code ec;
    fs::path beside = fs::read_symlink("/proc/self/exe", ec).parent_path() / name;
    // If the link cannot be read, `beside` is just the bare name and would be looked up in the
    // working directory, so `ec` is tested first. A file that is there but does not load falls
    // through to the loader's own search.
    if (!ec && Exists(beside))
      if (void* lib = ::dlopen(beside.c_str(), RTLD_NOW | RTLD_LOCAL))
        return lib;
  }
  return ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
}

// The server's registration as the machine hive holds it, written into the
// user's own hive too (as the server's own registration would): here, with
// the user's rights, since root writes no user hive. Failures do not count.
void CopyRegistrationToUserHive() {
  const auto machine = platform::registry::RegistryHive::machine();
  const auto user = platform::registry::RegistryHive::user();
  // Each key is copied on its own, so one missing from the machine hive does not hold back the
  // other.
  for (const std::string& key : {vantorelix::winmf::ClsidKeyPath(),
                                 vantorelix::winmf::ServerKeyPath()})
    if (auto values = machine.read_key(key)) (void)user.write_key(key, *values);
}

}  // namespace

std::optional<Sha256Digest> Sha256OfFile(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  core::UniqueFd file(fd);
  sha256_ctx ctx;
  sha256_init(&ctx);
  std::vector<std::uint8_t> block(kHashBlock);
  for (;;) {
    ssize_t n = ::read(file.get(), block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;  // part of a file is not its digest
    if (n == 0) break;
    // Only the `n` bytes just read are hashed, since a read may return less than a block and the
    // rest of the buffer is stale.
    sha256_update(&ctx, static_cast<std::size_t>(n), block.data());
  }
  Sha256Digest digest;
  sha256_digest(&ctx, digest.size(), digest.data());
  return digest;
}

std::string Sha256Hex(const Sha256Digest& digest) {
  std::string out;
  // Two digits for each byte keep the leading zero: 0x0a becomes "0a", so the text has a fixed
  // length.
  for (auto b : digest) out += fmt::format("{:02x}", b);
  return out;
}

VirtualCameraHost::VirtualCameraHost(VirtualCameraHostSettings settings)
    : settings_(std::move(settings)) {}

VirtualCameraHost::~VirtualCameraHost() { StopVirtualCamera(); }

bool VirtualCameraHost::IsVirtualCameraApiAvailable() const {
  void* lib = OpenApiLibrary(settings_.api_library);
  if (!lib) return false;
  // Only the create entry is looked for here; a start needs the other entries too. The dlclose
  // gives back just this call's reference, so a library held by a running camera stays loaded.
  bool found = ::dlsym(lib, platform::camera::CREATE_ENTRY) != nullptr;
  ::dlclose(lib);
  return found;
}

bool VirtualCameraHost::IsComServerRegistered() const {
  return static_cast<bool>(platform::registry::RegistryHive::machine().read_key(
      vantorelix::winmf::ServerKeyPath()));
}

com::HRESULT VirtualCameraHost::StartVirtualCamera(
    std::string_view friendly_name) {
  // A second start replaces the running camera, and the members below begin out empty.
  StopVirtualCamera();
  library_ = OpenApiLibrary(settings_.api_library);
  if (!library_) return kVirtualCameraApiMissing;
  auto create = reinterpret_cast<VxCreateVirtualCameraFn>(
      ::dlsym(library_, platform::camera::CREATE_ENTRY));
  start_ = reinterpret_cast<VxVirtualCameraStartFn>(
      ::dlsym(library_, platform::camera::START_ENTRY));
  stop_ = reinterpret_cast<VxVirtualCameraStopFn>(
      ::dlsym(library_, platform::camera::STOP_ENTRY));
  remove_ = reinterpret_cast<VxVirtualCameraRemoveFn>(
      ::dlsym(library_, platform::camera::REMOVE_ENTRY));
  release_ = reinterpret_cast<VxVirtualCameraReleaseFn>(
      ::dlsym(library_, platform::camera::RELEASE_ENTRY));
  // Checked before anything is created, so a camera that exists can always be stopped, removed and
  // released.
  if (!create || !start_ || !stop_ || !remove_ || !release_) {
    StopVirtualCamera();
    return kVirtualCameraApiMissing;
  }
  const std::string source_id =
      com::guid_to_registry_text(vantorelix::winmf::kVirtualCameraSourceClsid);
  if (source_id.empty()) {
    StopVirtualCamera();
    return com::E_FAIL;
  }
  // The copy supplies the terminating null that a string_view need not have.
  const std::string name(friendly_name);
  com::HRESULT hr = create(name.c_str(), source_id.c_str(), &camera_);
  if (com::failed(hr)) {
    // Whatever a failed create left here is not a camera, so it is cleared to keep the stop from
    // removing and releasing it.
    camera_ = nullptr;
    StopVirtualCamera();
    return hr;
  }
  hr = start_(camera_);
  if (com::failed(hr)) {
    // `active_` is still false, so this skips `stop_` but still removes and releases the created
    // camera.
    StopVirtualCamera();
    return hr;
  }
  active_ = true;
  return com::S_OK;
}

// Can be called in any state, repeatedly too. The camera goes before the library is closed,
// because the functions that end it live in that library; their pointers are then cleared so that
// none outlives it.
void VirtualCameraHost::StopVirtualCamera() {
  if (camera_) {
    if (active_) stop_(camera_);
    remove_(camera_);
    release_(camera_);
    camera_ = nullptr;
  }
  if (library_) ::dlclose(library_);
  library_ = nullptr;
  start_ = nullptr;
  stop_ = nullptr;
  remove_ = nullptr;
  release_ = nullptr;
  active_ = false;
}

std::optional<fs::path> VirtualCameraHost::ReadRegisteredServerPath() const {
  auto values = platform::registry::RegistryHive::machine().read_key(
      vantorelix::winmf::ServerKeyPath());
  if (!values) return std::nullopt;
  auto it = values->find("");
  if (it == values->end()) return std::nullopt;
  std::string text = it->second;
  // The text is cut at the first null before the quotes are looked at, as a trailing null would
  // hide the closing quote. Without a null, `find` returns npos and the whole text stays.
  text = text.substr(0, text.find('\0'));
  if (text.size() > PATH_MAX) text.resize(PATH_MAX);
  // The length test keeps a lone quote from serving as both the opening and the closing one.
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"')
    text = text.substr(1, text.size() - 2);
  if (text.empty()) return std::nullopt;
  return fs::path(text);
}

fs::path VirtualCameraHost::PathNextToExecutable(std::string_view name) const {
  if (settings_.executable_dir) return *settings_.executable_dir / name;
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  // readlink cuts a long path without an error, so a full buffer may hold only part of it and is
  // not used.
  if (n <= 0 || n == static_cast<ssize_t>(sizeof buf))
    return fs::path(name);
  std::string exe(buf, static_cast<std::size_t>(n));
  auto slash = exe.rfind('/');
  if (slash == std::string::npos) return fs::path(exe + std::string(name));
  // The slash is kept: "/opt/app/main" has its last one at 8, so the first 9 characters,
  // "/opt/app/", go before the name.
  return fs::path(exe.substr(0, slash + 1) + std::string(name));
}

VirtualCameraDriverStatus VirtualCameraHost::GetVirtualCameraDriverStatus()
    const {
  if (!IsVirtualCameraApiAvailable())
    return {false, false, false,
            "Windows 11 MFCreateVirtualCamera unavailable on this OS."};
  auto registered = ReadRegisteredServerPath();
  if (!registered || !Exists(*registered))
    return {true, false, true, "One-time Virtual Camera driver setup required."};
  bool legacy = UnderProgramData(*registered);
  bool differ = false;
  fs::path shipped = PathNextToExecutable(kShippedServerName);
  if (Exists(shipped)) {
    auto a = Sha256OfFile(shipped);
    // The registered file is hashed only if the shipped one could be. A missing digest never
    // counts as a difference; then the folder alone decides whether an update is due.
    auto b = a ? Sha256OfFile(*registered) : std::nullopt;
    differ = a && b && *a != *b;
  }
  bool update = legacy || differ;
  return {true, true, update,
          update ? "Virtual Camera driver update available (1080p60 & "
                   "security updates)."
                 : "Virtual Camera driver up to date."};
}

std::string VirtualCameraHost::RegisterVirtualCameraDriver(
    const std::function<void()>& reopen_ring) {
  StopVirtualCamera();
  const fs::path source = PathNextToExecutable(kShippedServerName);
  if (!Exists(source))
    return "vx_vcam_com.dll not found next to vantorelix_desktop.exe.";
  const std::string incomplete =
      "HKLM COM registration did not complete. Run "
      "tools\\register_windows_vcam.ps1 as Administrator.";
  // The digests are taken here, before the prompt: the set-up installs
  // only a server, and runs only a registration tool, with these digests.
  auto digest = Sha256OfFile(source);
  if (!digest) return incomplete;
  const fs::path regsvr = PathNextToExecutable(kRegistrationToolName);
  auto regsvr_digest = Sha256OfFile(regsvr);
  if (!regsvr_digest) return incomplete;

  // The set-up takes no folder from here: root installs and registers into
  // the build's fixed folders alone.
  elevate::SetUpArguments args;
  args.source = source;
  args.source_sha256 = Sha256Hex(*digest);
  args.regsvr = regsvr;
  args.regsvr_sha256 = Sha256Hex(*regsvr_digest);

  auto outcome = elevate::RunElevatedSetUp(args, settings_.setup);
  using Kind = elevate::SetUpOutcome::Kind;
  switch (outcome.kind) {
    case Kind::Cancelled:
      return "Admin UAC prompt cancelled \u2014 Virtual Camera not "
             "registered yet.";
    case Kind::LaunchFailed:
      return fmt::format("Failed to launch elevated registration (error {}).",
                         outcome.code);
    case Kind::NoLauncher: {
      // Once root has run the command below, the shipped server is in
      // place: the camera starts as after a set-up.
      const VirtualCameraDriverStatus status = GetVirtualCameraDriverStatus();
      // Leaves the switch for the same registry check and camera start that follow a completed
      // set-up.
      if (status.installed && !status.updateRequired) break;
      const std::string text = fmt::format(
          "The Virtual Camera set-up needs root, and there is neither pkexec nor sudo: run\n"
          "su -c {}\n"
          "once (it asks for root's password), then press \"Register Virtual Cam (Admin)\" "
          "again.",
          elevate::ShellQuoted(elevate::RootSetUpCommand(source, regsvr)));
      // Also where a terminal shows it, to copy from.
      fmt::print(stderr, "{}\n", text);
      return text;
    }
    case Kind::Failed:
      // Stopped before registering: an earlier registration is no sign of
      // this one.
      return incomplete;
    case Kind::Unfinished:
    case Kind::TimedOut:
    case Kind::Completed:
      // For these outcomes the machine hive decides, not the launcher's report: a set-up that
      // timed out may still have registered the server.
      break;
  }
  if (!IsComServerRegistered()) return incomplete;
  CopyRegistrationToUserHive();
  // Comes before the camera starts; an empty callback is skipped.
  if (reopen_ring) reopen_ring();
  com::HRESULT hr = StartVirtualCamera(kVirtualCameraFriendlyName);
  // A failure here leaves the registration in place. The cast prints the code as plain 32-bit hex,
  // E_FAIL as 0x80004005.
  if (com::failed(hr))
    return fmt::format(
        "COM registered in HKLM, but MFCreateVirtualCamera returned HRESULT "
        "0x{:x}",
        static_cast<std::uint32_t>(hr));
  return "Vantorelix Camera registered & active in Windows 11 (visible in "
         "Chrome, OBS, Zoom, Teams)!";
}

}  // namespace vx_texture
