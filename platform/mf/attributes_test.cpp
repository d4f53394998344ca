/*
 * Checks the attribute store through its public calls: values go in under GUID keys, come back
 * through typed getters, and the returned HRESULT and output are compared. Fresh stores from
 * make() keep the tests independent. Covered are type checks and buffer sizes, whole-store
 * copying, comparison modes, locking across threads and the packing of a size into one 64-bit
 * item.
 */
#include "platform/mf/attributes.h"

#include <gtest/gtest.h>

#include <thread>

namespace platform::mf {
namespace {

using com::ComPtr;
using com::S_OK;

constexpr GUID kA = guid("00000001-0000-0000-0000-000000000001");
constexpr GUID kB = guid("00000002-0000-0000-0000-000000000002");
constexpr GUID kC = guid("00000003-0000-0000-0000-000000000003");

ComPtr<IMFAttributes> make(std::uint32_t n = 4) {
  ComPtr<IMFAttributes> a;
  EXPECT_EQ(MFCreateAttributes(a.put(), n), S_OK);
  return a;
}

TEST(AttributesTest, EachTypeReadsBackOnlyAsItself) {
  auto a = make();
  ASSERT_EQ(a->SetUINT32(kA, 7), S_OK);
  ASSERT_EQ(a->SetString(kB, "Vantorelix Camera"), S_OK);
  const std::uint8_t blob[] = {1, 2, 3};
  ASSERT_EQ(a->SetBlob(kC, blob, 3), S_OK);

  std::uint32_t u = 0;
  EXPECT_EQ(a->GetUINT32(kA, &u), S_OK);
  EXPECT_EQ(u, 7u);
  std::uint64_t u64 = 0;
  // The key exists but holds 32 bits, so asking for 64 is a type error, not a widening; an absent
  // key gives a different error.
  EXPECT_EQ(a->GetUINT64(kA, &u64), MF_E_INVALIDTYPE);
  EXPECT_EQ(a->GetUINT32(guid("00000009-0000-0000-0000-000000000000"), &u),
            MF_E_ATTRIBUTENOTFOUND);
  MF_ATTRIBUTE_TYPE t{};
  EXPECT_EQ(a->GetItemType(kB, &t), S_OK);
  EXPECT_EQ(t, MF_ATTRIBUTE_TYPE::MF_ATTRIBUTE_STRING);

  std::uint32_t len = 0;
  EXPECT_EQ(a->GetStringLength(kB, &len), S_OK);
  EXPECT_EQ(len, 17u);
  // The text has 17 characters, so 17 bytes leave no room for the terminator and the call must
  // fail; 18 is the smallest buffer that works.
  char small[17];
  EXPECT_EQ(a->GetString(kB, small, sizeof small, &len),
            com::E_NOT_SUFFICIENT_BUFFER);
  char exact[18];
  EXPECT_EQ(a->GetString(kB, exact, sizeof exact, &len), S_OK);
  EXPECT_STREQ(exact, "Vantorelix Camera");
  char* alloc = nullptr;
  EXPECT_EQ(a->GetAllocatedString(kB, &alloc, &len), S_OK);
  EXPECT_STREQ(alloc, "Vantorelix Camera");
  com::CoTaskMemFree(alloc);

  std::uint8_t out[3] = {};
  std::uint32_t size = 0;
  EXPECT_EQ(a->GetBlob(kC, out, 2, &size), com::E_NOT_SUFFICIENT_BUFFER);
  EXPECT_EQ(a->GetBlob(kC, out, 3, &size), S_OK);
  EXPECT_EQ(out[2], 3);
  // An event's 64-bit signed value is no attribute type.
  EXPECT_EQ(a->SetItem(kA, PropVariant::from_i64(1)), MF_E_INVALIDTYPE);
}

TEST(AttributesTest, CopyAllItemsLeavesExactlyTheSourceItemsInOrder) {
  auto from = make();
  from->SetUINT32(kB, 2);
  from->SetGUID(kA, kC);
  auto to = make();
  // The target starts with a stale key and another value for kB. After the copy neither may
  // survive, and index 0 is kB because the source set it first, though kA is the smaller GUID.
  to->SetUINT32(kC, 9);
  to->SetUINT32(kB, 5);
  ASSERT_EQ(from->CopyAllItems(to.get()), S_OK);
  std::uint32_t n = 0;
  to->GetCount(&n);
  ASSERT_EQ(n, 2u);
  GUID key;
  PropVariant v;
  ASSERT_EQ(to->GetItemByIndex(0, &key, &v), S_OK);
  EXPECT_EQ(key, kB);
  EXPECT_EQ(v, PropVariant::from_u32(2));
  ASSERT_EQ(to->GetItemByIndex(1, &key, &v), S_OK);
  EXPECT_EQ(key, kA);
  EXPECT_EQ(to->GetItemByIndex(2, &key, &v), com::E_INVALIDARG);
}

TEST(AttributesTest, CompareFollowsTheMatchType) {
  auto ours = make();
  ours->SetUINT32(kA, 1);
  ours->SetUINT32(kB, 2);
  auto theirs = make();
  theirs->SetUINT32(kA, 1);
  theirs->SetUINT32(kB, 2);
  theirs->SetUINT32(kC, 3);
  using M = MF_ATTRIBUTES_MATCH_TYPE;
  // Ours holds kA and kB, theirs the same plus kC. The extra kC makes THEIR_ITEMS and ALL_ITEMS
  // false, while SMALLER compares from the two-item side and is true.
  struct Case {
    M match;
    bool equal;
  } cases[] = {{M::MF_ATTRIBUTES_MATCH_OUR_ITEMS, true},
               {M::MF_ATTRIBUTES_MATCH_THEIR_ITEMS, false},
               {M::MF_ATTRIBUTES_MATCH_ALL_ITEMS, false},
               {M::MF_ATTRIBUTES_MATCH_INTERSECTION, true},
               {M::MF_ATTRIBUTES_MATCH_SMALLER, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.match));
    // Starts as the wrong answer, so a Compare that returns S_OK without writing a result still
    // fails.
    bool r = !c.equal;
    ASSERT_EQ(ours->Compare(theirs.get(), c.match, &r), S_OK);
    EXPECT_EQ(r, c.equal);
  }
  theirs->SetUINT32(kB, 4);
  bool r = true;
  ours->Compare(theirs.get(), M::MF_ATTRIBUTES_MATCH_INTERSECTION, &r);
  EXPECT_FALSE(r);
}

TEST(AttributesTest, LockStoreMakesOtherThreadsWait) {
  auto a = make();
  a->SetUINT32(kA, 0);
  ASSERT_EQ(a->LockStore(), S_OK);
  std::atomic<bool> wrote{false};
  std::thread other([&] {
    a->SetUINT32(kA, 2);
    wrote = true;
  });
  // The holder's own calls pass while the other thread waits.
  a->SetUINT32(kA, 1);
  // Gives the other thread time to reach its write. If it is scheduled late the check below still
  // holds, so slowness cannot fail the test.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(wrote);
  a->UnlockStore();
  other.join();
  std::uint32_t v = 0;
  a->GetUINT32(kA, &v);
  EXPECT_EQ(v, 2u);
}

TEST(AttributesTest, SizesAreTwoHalvesOfOneItem) {
  auto a = make();
  ASSERT_EQ(MFSetAttributeSize(a.get(), kA, 1920, 1080), S_OK);
  std::uint64_t raw = 0;
  a->GetUINT64(kA, &raw);
  // Width fills the high 32 bits and height the low: 1920 is 0x780 and 1080 is 0x438, giving
  // 0x0000078000000438.
  EXPECT_EQ(raw, (std::uint64_t{1920} << 32) | 1080);
  std::uint32_t w = 0, h = 0;
  ASSERT_EQ(MFGetAttributeSize(a.get(), kA, &w, &h), S_OK);
  EXPECT_EQ(w, 1920u);
  EXPECT_EQ(h, 1080u);
}

}  // namespace
}  // namespace platform::mf
