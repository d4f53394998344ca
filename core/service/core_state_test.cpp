/*
 * Checks how the core is named, built and published. The name tests feed `device_name_for` both
 * hand-made environments and the real process environment. The core tests mostly build private,
 * unpublished instances, and the cell tests use a small `PublishedCell<int>` to check retry after
 * failure and the one-builder rule without any disk work. One test races threads on the
 * process-wide core; since that core can never be replaced, everything that depends on its first
 * creation is checked in that single test.
 */
#include "core/service/core_state.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>

#include <atomic>
#include <barrier>
#include <set>
#include <thread>
#include <vector>

#include "core/crypto/device_identity.h"
#include "core/service/test_core.h"
#include "core/storage/trust_store_file.h"

namespace core::service {
namespace {

using testing::make_private_core;
using testing::make_temp_dir;
using testing::use_private_data_dir;

// `name` labels the row in failure output; `expected` is the final text after sanitising.
struct NameCase {
  const char* name;
  std::optional<std::string_view> app_name;
  DeviceNameEnv env;
  std::string expected;
};

// The rows cover the order of the host sources and the cases where no host is used. A blank
// COMPUTERNAME is the subtle one: it is a value, so HOSTNAME is not tried, and because it trims to
// nothing the default name stays.
TEST(DeviceNameTest, FollowsTheAppNameAndTheHostVariables) {
  const NameCase cases[] = {
      {"default with spaces takes the host",
       "  Vantorelix Studio  ",
       {"STUDIO-PC", "ignored", "ignored"},
       "Vantorelix (STUDIO-PC)"},
      {"absent name is the default",
       std::nullopt,
       {" LAB ", {}, {}},
       "Vantorelix (LAB)"},
      {"blank COMPUTERNAME wins over HOSTNAME",
       std::nullopt,
       {"   ", "other-host", "sys-host"},
       "Vantorelix Studio"},
      {"HOSTNAME when COMPUTERNAME is unset",
       "Vantorelix Studio",
       {{}, "box", "sys-host"},
       "Vantorelix (box)"},
      {"system host name when neither is set",
       "Vantorelix Studio",
       {{}, {}, "sys-host"},
       "Vantorelix (sys-host)"},
      {"nothing known", "Vantorelix Studio", {{}, {}, {}}, "Vantorelix Studio"},
      {"other names ignore the host",
       "  My Rig ",
       {"STUDIO-PC", {}, {}},
       "My Rig"},
      {"only spaces is the fallback name",
       "   ",
       {"STUDIO-PC", {}, {}},
       "Vantorelix Device"},
      {"case matters for the default",
       "vantorelix studio",
       {"STUDIO-PC", {}, {}},
       "vantorelix studio"},
      {"host text is sanitised",
       std::nullopt,
       {"PC|1", {}, {}},
       "Vantorelix (PC1)"},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.name);
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch.
    EXPECT_EQ(device_name_for(c.app_name, c.env), c.expected);
  }
}

TEST(DeviceNameTest, VariablesThatAreNotUtf8CountAsUnset) {
  // The byte 0xFF never occurs in valid UTF-8, so the whole variable is dropped and HOSTNAME takes
  // over.
  ASSERT_EQ(::setenv("COMPUTERNAME", "PC\xff", 1), 0);
  ASSERT_EQ(::setenv("HOSTNAME", "fallback", 1), 0);
  DeviceNameEnv env = read_device_name_env();
  EXPECT_FALSE(env.computer_name.has_value());
  EXPECT_EQ(env.host_name, "fallback");
  EXPECT_EQ(device_name_for(std::nullopt, env), "Vantorelix (fallback)");

  // An empty string is valid UTF-8 and therefore counts as set. HOSTNAME still holds "fallback"
  // here, yet the result is the plain default name.
  ASSERT_EQ(::setenv("COMPUTERNAME", "", 1), 0);
  env = read_device_name_env();
  EXPECT_EQ(env.computer_name, "");
  EXPECT_EQ(device_name_for(std::nullopt, env), "Vantorelix Studio");
  ::unsetenv("COMPUTERNAME");
  ::unsetenv("HOSTNAME");
}

// Saves a store with one unusable and one usable device, then loads it through `CoreState::create`
// to check which keys are pinned and what the count says.
TEST(CoreStateTest, PinsUsableStoredKeysAndCountsEveryEntry) {
  use_private_data_dir();
  const auto folder = make_temp_dir();
  auto own = crypto::generate_identity();
  auto phone = crypto::generate_identity();
  ASSERT_TRUE(own && phone);
  storage::TrustStore store;
  store.identity_pkcs8 = own->pkcs8;
  storage::TrustedDevice good;
  good.device_id = crypto::short_device_id(phone->public_key);
  good.name = "Pixel";
  good.public_key = crypto::public_key_text(phone->public_key);
  good.fingerprint =
      crypto::fingerprint_text(crypto::fingerprint_of(phone->public_key));
  // Copied from the good entry so that only the id and key differ. It goes first in the list, so
  // the test also shows that a key that fails to parse does not stop the loop before the good one.
  storage::TrustedDevice bad = good;
  bad.device_id = "AAAAAAAAAAAA";
  bad.public_key = "not-a-key";
  store.trusted_devices = {bad, good};
  ASSERT_TRUE(storage::save_trust_store(folder / storage::TRUST_STORE_FILE_NAME,
                                        store));

  auto core = CoreState::create("Studio Test", folder.string());
  ASSERT_TRUE(core) << core.error();
  const CoreState& c = **core;
  EXPECT_EQ(c.identity.public_key, own->public_key);
  EXPECT_EQ(c.store_path, folder / storage::TRUST_STORE_FILE_NAME);
  EXPECT_EQ(c.device_name, "Studio Test");
  // Exactly one key is pinned although two devices are stored.
  EXPECT_EQ(c.peer_trust->list_pinned_keys(),
            std::vector<crypto::PeerPublicKey>{phone->public_key});
  // Pairing stays closed on a new core; starting the receiver is what opens it.
  EXPECT_FALSE(c.peer_trust->accept_pairing_clients());
  auto session = c.session.read();
  ASSERT_TRUE(session);
  // The whole snapshot is compared with the defaults, so a constructor that changes any other
  // session field fails here too.
  SessionState expected;
  expected.trusted_device_count = 2;
  EXPECT_EQ(**session, expected);
  EXPECT_EQ(c.next_request_id.load(), 1u);
  EXPECT_EQ(c.next_connection_seq.load(), 1u);
}

// The coroutine reads the name of the thread it runs on, which shows that `block_on` executes it
// on a runtime worker and not on the test's own thread.
TEST(CoreStateTest, RuntimeWorkersCarryTheirName) {
  auto core = make_private_core();
  ASSERT_TRUE(core);
  auto name = core->runtime.block_on([]() -> quic::Task<std::string> {
    // Larger than the 16 bytes Linux allows for a thread name with its terminator, so the name is
    // not cut.
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    co_return std::string(buf);
  }());
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, RUNTIME_THREAD_NAME);
}

// Uses one cell in three steps: a failing builder, a working one, and one that must not run.
TEST(PublishedCellTest, AFailedBuildLeavesTheCellForTheNextCaller) {
  detail::PublishedCell<int> cell;
  auto failed =
      cell.get_or_create([]() -> Expected<std::shared_ptr<int>, std::string> {
        return unexpected(std::string("no identity"));
      });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "no identity");
  EXPECT_EQ(cell.get(), nullptr);

  auto made =
      cell.get_or_create([]() -> Expected<std::shared_ptr<int>, std::string> {
        return std::make_shared<int>(7);
      });
  ASSERT_TRUE(made);
  // Compares the pointers, not the numbers, so the cell must hold the very object the builder
  // returned.
  EXPECT_EQ(cell.get(), *made);
  auto again =
      cell.get_or_create([]() -> Expected<std::shared_ptr<int>, std::string> {
        // Records a failure if the builder runs at all; the value 8 would also show up in the
        // final check.
        ADD_FAILURE() << "built twice";
        return std::make_shared<int>(8);
      });
  ASSERT_TRUE(again);
  EXPECT_EQ(**again, 7);
}

// The barrier releases all eight threads together, so several are likely to find the cell empty
// and queue for the creation mutex. The second look inside the lock is what keeps the later ones
// from building again.
TEST(PublishedCellTest, RacingCallersRunOneBuilderAtATime) {
  detail::PublishedCell<int> cell;
  std::atomic<int> inside{0}, builds{0}, overlap{0};
  constexpr int THREADS = 8;
  std::barrier start(THREADS);
  std::vector<std::shared_ptr<int>> seen(THREADS);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      auto v = cell.get_or_create(
          [&]() -> Expected<std::shared_ptr<int>, std::string> {
            // `fetch_add` returns the previous value, so anything but 0 means another builder is
            // inside at the same moment.
            if (inside.fetch_add(1) != 0) overlap.fetch_add(1);
            // Gives other threads a chance to run while this builder is still inside, which makes
            // an overlap easier to catch.
            std::this_thread::yield();
            builds.fetch_add(1);
            inside.fetch_sub(1);
            return std::make_shared<int>(t);
          });
      // Each thread writes only its own element, so the vector needs no lock; the joins make the
      // writes visible to the checks.
      if (v) seen[t] = *v;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(builds.load(), 1);
  EXPECT_EQ(overlap.load(), 0);
  for (const auto& v : seen) EXPECT_EQ(v, cell.get());
}

// The one test that touches the process-wide core.
TEST(CoreStateTest, RacedCreationPublishesTheIdentityThatIsOnDisk) {
  use_private_data_dir();
  ::setenv("COMPUTERNAME", "RACE-PC", 1);
  const auto folder = make_temp_dir();
  // The race is only meaningful if nothing in this process has created the core yet.
  ASSERT_EQ(published_core_state(), nullptr);

  constexpr int THREADS = 8;
  std::barrier start(THREADS);
  std::vector<std::shared_ptr<CoreState>> cores(THREADS);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      auto c = core_state(DEFAULT_APP_NAME, folder.string());
      if (c) cores[t] = *c;
    });
  }
  for (auto& th : threads) th.join();
  ::unsetenv("COMPUTERNAME");

  const auto published = published_core_state();
  ASSERT_NE(published, nullptr);
  // A thread whose call failed leaves a null entry, which also fails this comparison.
  for (const auto& c : cores) EXPECT_EQ(c, published);
  // Creation may save a new identity. If two builders had run, the file could hold one identity
  // and the published core another, so the file is loaded again and the public keys compared.
  auto on_disk = storage::load_trust_store(folder.string());
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(on_disk->identity.public_key, published->identity.public_key);
  EXPECT_EQ(published->device_name, "Vantorelix (RACE-PC)");

  // Later calls, arguments or not, describe the first creation.
  auto info = init_core("Another Name", make_temp_dir().string());
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->device_name, "Vantorelix (RACE-PC)");
  EXPECT_EQ(info->device_id, crypto::identity_short_id(published->identity));
  EXPECT_EQ(info->fingerprint.size(), 43u);
  EXPECT_EQ(info->app_version, "1.0.0");
  EXPECT_EQ(info->accelerator, "DirectMl");
  EXPECT_EQ(info->protocol_id, "vantorelix/1");
  // The shader the core carries passes its own check.
  EXPECT_TRUE(info->compositor_shader_valid);
  auto plain = core_state();
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, published);
}

TEST(CoreStateTest, LocalCapabilitiesDescribeTheDesktop) {
  const wire::ControlMessage m = local_capabilities();
  // `get_if` gives null when the message holds another alternative, so a wrong type fails the
  // assertion below instead of throwing.
  const auto* caps = std::get_if<wire::ControlMessage::Capabilities>(&m.value);
  ASSERT_NE(caps, nullptr);
  // The extra parentheses keep the commas in the braces from splitting the macro's arguments.
  EXPECT_EQ(*caps, (wire::ControlMessage::Capabilities{
                       1, 1, 1, "1.0.0", wire::PeerPlatform::Windows, 0x1FF}));
  EXPECT_TRUE(wire::encode_control_message(m));
}

}  // namespace
}  // namespace core::service
