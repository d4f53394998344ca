/*
 * Checks the media types and descriptors through their public interfaces: what IsEqual reports,
 * how a handler searches its list and keeps a current type, and what a cloned presentation
 * descriptor copies or shares. The nv12 helper builds the types for these tests, which differ in
 * frame size alone.
 */
#include "platform/mf/media_type.h"

#include <gtest/gtest.h>

namespace platform::mf {
namespace {

using com::ComPtr;
using com::S_OK;

ComPtr<IMFMediaType> nv12(std::uint32_t w, std::uint32_t h) {
  ComPtr<IMFMediaType> t;
  EXPECT_EQ(MFCreateMediaType(t.put()), S_OK);
  t->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
  t->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_NV12);
  MFSetAttributeSize(t.get(), MF_MT_FRAME_SIZE, w, h);
  return t;
}

TEST(MediaTypeTest, IsEqualTellsWhichPartsAgree) {
  auto a = nv12(1280, 720);
  auto b = nv12(1280, 720);
  std::uint32_t flags = 0;
  EXPECT_EQ(a->IsEqual(b.get(), &flags), S_OK);
  // The four flags together: 1 + 2 + 4 + 8.
  EXPECT_EQ(flags, 15u);
  auto c = nv12(1920, 1080);
  EXPECT_EQ(a->IsEqual(c.get(), &flags), com::S_FALSE);
  EXPECT_EQ(flags,
            MF_MEDIATYPE_EQUAL_MAJOR_TYPES | MF_MEDIATYPE_EQUAL_FORMAT_TYPES);
}

TEST(MediaTypeTest, HandlerListsTypesAndKeepsTheCurrentOne) {
  auto a = nv12(1280, 720);
  auto b = nv12(1920, 1080);
  IMFMediaType* types[] = {a.get(), b.get()};
  ComPtr<IMFStreamDescriptor> sd;
  ASSERT_EQ(MFCreateStreamDescriptor(0, 2, types, sd.put()), S_OK);
  ComPtr<IMFMediaTypeHandler> h;
  ASSERT_EQ(sd->GetMediaTypeHandler(h.put()), S_OK);
  std::uint32_t n = 0;
  h->GetMediaTypeCount(&n);
  EXPECT_EQ(n, 2u);
  ComPtr<IMFMediaType> got;
  // Index 2 is one past the end of a two-entry list.
  EXPECT_EQ(h->GetMediaTypeByIndex(2, got.put()), MF_E_INVALIDINDEX);
  EXPECT_EQ(h->GetCurrentMediaType(got.put()), MF_E_NOT_INITIALIZED);
  ASSERT_EQ(h->SetCurrentMediaType(b.get()), S_OK);
  ASSERT_EQ(h->GetCurrentMediaType(got.put()), S_OK);
  EXPECT_EQ(got.get(), b.get());
  // A fresh object with b's frame size is accepted, so the match goes by content. The temporary
  // lives until the end of the full expression, which covers the call.
  EXPECT_EQ(h->IsMediaTypeSupported(nv12(1920, 1080).get(), nullptr), S_OK);
  EXPECT_EQ(h->IsMediaTypeSupported(nv12(640, 360).get(), nullptr),
            MF_E_INVALIDMEDIATYPE);
}

TEST(MediaTypeTest, CloneKeepsSelectionAndSharesStreams) {
  auto a = nv12(1280, 720);
  IMFMediaType* types[] = {a.get()};
  ComPtr<IMFStreamDescriptor> sd;
  ASSERT_EQ(MFCreateStreamDescriptor(0, 1, types, sd.put()), S_OK);
  IMFStreamDescriptor* streams[] = {sd.get()};
  ComPtr<IMFPresentationDescriptor> pd;
  ASSERT_EQ(MFCreatePresentationDescriptor(1, streams, pd.put()), S_OK);
  pd->SetUINT32(MF_MT_SAMPLE_SIZE, 5);
  ASSERT_EQ(pd->SelectStream(0), S_OK);
  EXPECT_EQ(pd->SelectStream(1), com::E_INVALIDARG);

  ComPtr<IMFPresentationDescriptor> copy;
  ASSERT_EQ(pd->Clone(copy.put()), S_OK);
  // Changing the original after the clone shows that the selection was copied: the clone must
  // still report stream 0 as selected.
  pd->DeselectStream(0);
  bool selected = false;
  ComPtr<IMFStreamDescriptor> got;
  ASSERT_EQ(copy->GetStreamDescriptorByIndex(0, &selected, got.put()), S_OK);
  EXPECT_TRUE(selected);
  // Equal pointers: the stream descriptor itself is shared.
  EXPECT_EQ(got.get(), sd.get());
  std::uint32_t v = 0;
  EXPECT_EQ(copy->GetUINT32(MF_MT_SAMPLE_SIZE, &v), S_OK);
  EXPECT_EQ(v, 5u);
}

}  // namespace
}  // namespace platform::mf
