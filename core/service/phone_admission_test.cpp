/*
 * Checks admission by pairing offer, the choice of a camera slot and the recording of a trusted
 * phone, without a network connection. The offer cases run in order against one shared offer,
 * since a grant changes what later calls see. The trust test reads its result back from memory and
 * from the saved file. Two tests end by poisoning a mutex to check the fallback.
 */
#include "core/service/phone_admission.h"

#include <gtest/gtest.h>

#include "core/service/test_core.h"
#include "core/storage/trust_store_file.h"

namespace core::service {
namespace {

crypto::PeerPublicKey key_of(std::uint8_t b) {
  crypto::PeerPublicKey k;
  k.bytes.fill(b);
  return k;
}

TEST(AdmitByActiveOffer, OneAdmissionPerKeyWhileValid) {
  Mutex<std::optional<ActivePairingOffer>> offer;
  crypto::PairingNonce nonce{};
  nonce.fill(9);
  EXPECT_FALSE(admit_by_active_offer(offer, nonce, 10, key_of(1)));
  ActivePairingOffer active;
  active.nonce = nonce;
  active.expires_at = 100;
  **offer.lock() = active;

  crypto::PairingNonce other = nonce;
  // One differing byte is enough to make the nonce foreign to the offer.
  other[15] = 8;
  struct Case {
    crypto::PairingNonce nonce;
    std::uint64_t now;
    std::uint8_t key;
    bool admitted;
  };
  // The order matters. 100 equals expires_at and still admits, while 101 is too late. Key 3 is
  // refused twice before it is admitted at 0, so a refusal must not record the key.
  const Case cases[] = {
      {nonce, 100, 1, true},  {nonce, 50, 1, false},  // the same key again
      {nonce, 50, 2, true},   {other, 50, 3, false},
      {nonce, 101, 3, false}, {nonce, 0, 3, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(admit_by_active_offer(offer, c.nonce, c.now, key_of(c.key)),
              c.admitted)
        << int(c.key) << " at " << c.now;
  EXPECT_EQ((**offer.lock())->admitted_keys.size(), 3u);
  testing::poison(offer);
  EXPECT_FALSE(admit_by_active_offer(offer, nonce, 10, key_of(4)));
}

TEST(PickCameraSlot, ExistingSlotElseLowestFree) {
  ConnectedDeviceMap devices;
  // operator[] seats an empty record, so slots 0 and 2 are taken and 1 is the lowest free.
  devices[0];
  devices[2];
  EXPECT_EQ(pick_camera_slot(std::nullopt, devices), 1);
  devices[1];
  EXPECT_EQ(pick_camera_slot(std::nullopt, devices), 3);
  devices[3];
  EXPECT_EQ(pick_camera_slot(std::nullopt, devices), std::nullopt);
  EXPECT_EQ(pick_camera_slot(2, devices), 2);
}

TEST(TrustDevice, PinsRefreshesInPlaceAndSaves) {
  auto core = testing::make_private_core();
  ASSERT_TRUE(core->store_path);
  trust_device(*core, key_of(1), "  Phone\x01 One ", "Android", "10.0.0.2", false);
  trust_device(*core, key_of(2), "Phone Two", "iOS", "10.0.0.3", false);
  // Key 1 comes again with a new name and address, so entry 0 must change in place and the list
  // must stay at two.
  trust_device(*core, key_of(1), "Phone One b", "Android", "10.0.0.9", false);
  EXPECT_TRUE(core->peer_trust->is_pinned(key_of(1)));
  {
    auto store = core->persisted.read();
    const auto& list = (*store)->trusted_devices;
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].name, "Phone One b");
    EXPECT_EQ(list[0].remote_address, "10.0.0.9");
    EXPECT_EQ(list[0].public_key, crypto::public_key_text(key_of(1)));
    EXPECT_EQ(list[0].device_id, crypto::short_device_id(key_of(1)));
    EXPECT_FALSE((*store)->last_connected_desktop_id);
  }
  EXPECT_EQ((*core->session.read())->trusted_device_count, 2u);
  auto loaded = storage::load_trust_store(core->store_path->parent_path().string());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->store.trusted_devices.size(), 2u);

  // A poisoned record still pins; the count falls back to the pinned keys.
  testing::poison(core->persisted);
  trust_device(*core, key_of(3), "Three", "Android", "x", false);
  EXPECT_TRUE(core->peer_trust->is_pinned(key_of(3)));
  EXPECT_EQ((*core->session.read())->trusted_device_count,
            core->peer_trust->list_pinned_keys().size());
}

}  // namespace
}  // namespace core::service
