/*
 * Checks the buffer, sample and allocator contracts through the public interfaces alone. The
 * buffer test writes through one kind of lock and reads through the other, so row padding must
 * vanish and edits must come back. The sample test joins two partly filled buffers. The allocator
 * test exhausts a small pool, then returns one sample and compares pointers to see it reused.
 */
#include "platform/mf/sample.h"

#include <gtest/gtest.h>

#include <cstring>

namespace platform::mf {
namespace {

using com::ComPtr;
using com::S_OK;

TEST(BufferTest, PaddedPictureLocksAsAContiguousCopy) {
  ComPtr<IMFMediaBuffer> b;
  // The width of 650 is chosen because it is no multiple of 64: the pitch becomes 11 * 64 = 704,
  // leaving 54 bytes of padding a row. A width such as 640 would need no padding and leave the
  // copying path untested.
  ASSERT_EQ(MFCreate2DMediaBuffer(650, 4, FOURCC_NV12, false, b.put()), S_OK);
  ComPtr<IMF2DBuffer> b2;
  ASSERT_EQ(b.as(&b2), S_OK);
  std::uint8_t* scan = nullptr;
  std::int32_t pitch = 0;
  ASSERT_EQ(b2->Lock2D(&scan, &pitch), S_OK);
  EXPECT_EQ(pitch, 704);
  // NV12 keeps 4 luma rows and 2 rows of interleaved chroma for a height of 4, so 6 rows are
  // filled. Each carries its own number, which shows later whether a row landed in the wrong
  // place.
  for (int row = 0; row < 6; ++row)
    std::memset(scan + row * pitch, row + 1, 650);
  b2->Unlock2D();

  std::uint8_t* flat = nullptr;
  std::uint32_t max = 0;
  ASSERT_EQ(b->Lock(&flat, &max, nullptr), S_OK);
  EXPECT_EQ(max, 650u * 6);
  EXPECT_EQ(flat[0], 1);
  EXPECT_EQ(flat[650 * 5 + 649], 6);
  // Offset 650 in the flat copy is offset 704 in the padded picture. The second Lock2D finds the
  // 99 there only if Unlock wrote the copy back row by row.
  flat[650] = 99;  // row 1, byte 0
  b->Unlock();
  ASSERT_EQ(b2->Lock2D(&scan, &pitch), S_OK);
  EXPECT_EQ(scan[pitch], 99);
  b2->Unlock2D();

  EXPECT_EQ(b->SetCurrentLength(max + 1), com::E_INVALIDARG);
  EXPECT_EQ(MFCreate2DMediaBuffer(651, 4, FOURCC_NV12, false, b.put()),
            com::E_INVALIDARG);
  EXPECT_EQ(MFCreate2DMediaBuffer(640, 4, 0x32595559, false, b.put()),
            MF_E_INVALIDMEDIATYPE);
}

TEST(SampleTest, TimesAreUnsetUntilGiven) {
  ComPtr<IMFSample> s;
  ASSERT_EQ(MFCreateSample(s.put()), S_OK);
  std::int64_t t = 0;
  EXPECT_EQ(s->GetSampleTime(&t), MF_E_NO_SAMPLE_TIMESTAMP);
  EXPECT_EQ(s->GetSampleDuration(&t), MF_E_NO_SAMPLE_DURATION);
  s->SetSampleDuration(333333);
  EXPECT_EQ(s->GetSampleDuration(&t), S_OK);
  EXPECT_EQ(t, 333333);

  ComPtr<IMFMediaBuffer> a, b;
  MFCreateMemoryBuffer(4, a.put());
  MFCreateMemoryBuffer(4, b.put());
  for (auto* buf : {a.get(), b.get()}) {
    std::uint8_t* p = nullptr;
    buf->Lock(&p, nullptr, nullptr);
    std::memcpy(p, buf == a.get() ? "abcd" : "efgh", 4);
    buf->Unlock();
    // All 4 bytes were written to each buffer, but the second counts only 2 as current. Joining
    // must go by current length, 4 + 2 = 6, so "gh" is left out.
    buf->SetCurrentLength(buf == a.get() ? 4 : 2);
    s->AddBuffer(buf);
  }
  ComPtr<IMFMediaBuffer> joined;
  ASSERT_EQ(s->ConvertToContiguousBuffer(joined.put()), S_OK);
  std::uint8_t* p = nullptr;
  std::uint32_t len = 0;
  joined->Lock(&p, nullptr, &len);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(p), len), "abcdef");
  joined->Unlock();
}

ComPtr<IMFMediaType> nv12_type(std::uint32_t w, std::uint32_t h) {
  ComPtr<IMFMediaType> t;
  MFCreateMediaType(t.put());
  t->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
  t->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_NV12);
  MFSetAttributeSize(t.get(), MF_MT_FRAME_SIZE, w, h);
  return t;
}

TEST(AllocatorTest, LendsAtMostItsMaximumAndTakesSamplesBack) {
  ComPtr<IMFVideoSampleAllocatorEx> alloc;
  ASSERT_EQ(MFCreateVideoSampleAllocatorEx(IMFVideoSampleAllocatorEx::IID,
                                           alloc.put_void()),
            S_OK);
  ComPtr<IMFSample> s1, s2, s3;
  EXPECT_EQ(alloc->AllocateSample(s1.put()), MF_E_NOT_INITIALIZED);
  // Starts with one sample and a ceiling of two, so the second allocation has to grow the pool and
  // the third finds it exhausted.
  ASSERT_EQ(alloc->InitializeSampleAllocatorEx(1, 2, nullptr,
                                               nv12_type(1280, 720).get()),
            S_OK);
  ASSERT_EQ(alloc->AllocateSample(s1.put()), S_OK);
  ASSERT_EQ(alloc->AllocateSample(s2.put()), S_OK);
  EXPECT_EQ(alloc->AllocateSample(s3.put()), MF_E_SAMPLEALLOCATOR_EMPTY);

  ComPtr<IMFMediaBuffer> buf;
  ASSERT_EQ(s1->GetBufferByIndex(0, buf.put()), S_OK);
  std::uint32_t max = 0;
  buf->GetMaxLength(&max);
  // 1280 is already a multiple of 64, so the size holds no padding: 1382400 bytes.
  EXPECT_EQ(max, 1280u * 720 * 3 / 2);
  s1->SetUINT32(MFSampleExtension_Token, 1);
  s1->SetSampleTime(5);
  // A raw pointer, kept only to compare addresses, holds no reference and so doesn't keep the
  // sample out of the pool. As s2 is still out and the maximum is two, the next allocation can
  // only return this one.
  IMFSample* first = s1.get();
  buf.reset();
  s1.reset();

  // The same sample comes back, without what its last user set.
  ASSERT_EQ(alloc->AllocateSample(s3.put()), S_OK);
  EXPECT_EQ(s3.get(), first);
  std::uint32_t n = 0;
  s3->GetCount(&n);
  EXPECT_EQ(n, 0u);
  std::int64_t t = 0;
  EXPECT_EQ(s3->GetSampleTime(&t), MF_E_NO_SAMPLE_TIMESTAMP);
  s3->GetBufferCount(&n);
  // The attributes and time are cleared on return, but the picture buffer stays with the sample.
  EXPECT_EQ(n, 1u);

  // Samples out when the allocator goes are freed by their last release.
  alloc.reset();
  s2.reset();
  s3.reset();
}

}  // namespace
}  // namespace platform::mf
