// The media layer's numbers: its HRESULTs, media event types, attribute
// value types, and the GUIDs of the attributes, formats and services the
// media source uses.
#pragma once

#include <cstdint>

#include "platform/com/guid.h"
#include "platform/com/hresult.h"

namespace platform::mf {

using com::GUID;
using com::guid;
using com::GUID_NULL;
using com::HRESULT;
using com::make_hresult;

// The NV12 buffer's contiguous copies return this when the caller's length is below width * height
// * 3 / 2, for example under 1382400 bytes for 1280 x 720.
inline constexpr HRESULT MF_E_BUFFERTOOSMALL = make_hresult(0xC00D36B1);
inline constexpr HRESULT MF_E_INVALIDREQUEST = make_hresult(0xC00D36B2);
inline constexpr HRESULT MF_E_INVALIDSTREAMNUMBER = make_hresult(0xC00D36B3);
// Depends on the place: the type handler found no equal type in its list, or the sample code
// refused a format other than NV12. The allocator also returns it for a frame size that is
// missing, zero or odd.
inline constexpr HRESULT MF_E_INVALIDMEDIATYPE = make_hresult(0xC00D36B4);
// Returned while no current type is set, by an allocator before initialisation or after it was
// uninitialised, and by a handler with an empty list when asked for its major type.
inline constexpr HRESULT MF_E_NOT_INITIALIZED = make_hresult(0xC00D36B6);
inline constexpr HRESULT MF_E_UNSUPPORTED_SERVICE = make_hresult(0xC00D36BA);
inline constexpr HRESULT MF_E_INVALIDTYPE = make_hresult(0xC00D36BD);
// The type handler uses this for an index past the end of its list; presentation descriptors and
// samples answer com::E_INVALIDARG in the same case.
inline constexpr HRESULT MF_E_INVALIDINDEX = make_hresult(0xC00D36BF);
// Tells an unset time from a time of 0, which is an ordinary timestamp. Samples start without one,
// and pooled samples lose theirs on return.
inline constexpr HRESULT MF_E_NO_SAMPLE_TIMESTAMP = make_hresult(0xC00D36C8);
inline constexpr HRESULT MF_E_NO_SAMPLE_DURATION = make_hresult(0xC00D36C9);
inline constexpr HRESULT MF_E_MULTIPLE_BEGIN = make_hresult(0xC00D36DA);
inline constexpr HRESULT MF_E_MULTIPLE_SUBSCRIBERS = make_hresult(0xC00D36DB);
inline constexpr HRESULT MF_E_ATTRIBUTENOTFOUND = make_hresult(0xC00D36E6);
inline constexpr HRESULT MF_E_NO_EVENTS_AVAILABLE = make_hresult(0xC00D3E80);
inline constexpr HRESULT MF_E_INVALID_STATE_TRANSITION =
    make_hresult(0xC00D3E82);
inline constexpr HRESULT MF_E_SHUTDOWN = make_hresult(0xC00D3E85);
// The pool has no waiting sample and has reached its maximum. This is a passing state that ends
// when a lent sample is released, unlike MF_E_NOT_INITIALIZED, which needs an initialise call.
inline constexpr HRESULT MF_E_SAMPLEALLOCATOR_EMPTY = make_hresult(0xC00D4A3E);

// Media event types.
using MediaEventType = std::uint32_t;
inline constexpr MediaEventType MEUnknown = 0;
inline constexpr MediaEventType MEError = 1;
inline constexpr MediaEventType MESourceStarted = 201;
inline constexpr MediaEventType MEStreamStarted = 202;
inline constexpr MediaEventType MESourceSeeked = 203;
inline constexpr MediaEventType MEStreamSeeked = 204;
inline constexpr MediaEventType MENewStream = 205;
inline constexpr MediaEventType MEUpdatedStream = 206;
inline constexpr MediaEventType MESourceStopped = 207;
inline constexpr MediaEventType MEStreamStopped = 208;
inline constexpr MediaEventType MESourcePaused = 209;
inline constexpr MediaEventType MEStreamPaused = 210;
inline constexpr MediaEventType MEEndOfPresentation = 211;
inline constexpr MediaEventType MEEndOfStream = 212;
inline constexpr MediaEventType MEMediaSample = 213;

// GetEvent flag: answer MF_E_NO_EVENTS_AVAILABLE instead of waiting.
inline constexpr std::uint32_t MF_EVENT_FLAG_NO_WAIT = 1;

// Value types of attribute items (the variant types they are stored as).
enum class MF_ATTRIBUTE_TYPE : std::uint16_t {
  // The numbers equal those of VarType in prop_variant.h, such as 19 for VT_UI4 and 72 for
  // VT_CLSID, and must stay equal. VT_EMPTY and VT_I8 have no entry here, so a PropVariant of
  // those kinds has no matching attribute type.
  MF_ATTRIBUTE_UINT32 = 19,
  MF_ATTRIBUTE_UINT64 = 21,
  MF_ATTRIBUTE_DOUBLE = 5,
  MF_ATTRIBUTE_GUID = 72,
  MF_ATTRIBUTE_STRING = 31,
  MF_ATTRIBUTE_BLOB = 0x1011,
  MF_ATTRIBUTE_IUNKNOWN = 13,
};

// Example with ours {A=1, B=2} and theirs {A=1}: OUR_ITEMS fails because B is missing there, and
// so does ALL_ITEMS, while THEIR_ITEMS, INTERSECTION and SMALLER match. MediaType::IsEqual asks
// for ALL_ITEMS.
enum class MF_ATTRIBUTES_MATCH_TYPE : std::uint32_t {
  MF_ATTRIBUTES_MATCH_OUR_ITEMS = 0,     // every item of ours is in theirs
  MF_ATTRIBUTES_MATCH_THEIR_ITEMS = 1,   // every item of theirs is in ours
  MF_ATTRIBUTES_MATCH_ALL_ITEMS = 2,     // the same items on both sides
  MF_ATTRIBUTES_MATCH_INTERSECTION = 3,  // shared keys have equal values
  MF_ATTRIBUTES_MATCH_SMALLER = 4,       // the smaller store's items match
};

// IsEqual flags.
inline constexpr std::uint32_t MF_MEDIATYPE_EQUAL_MAJOR_TYPES = 1;
// The flags are separate bits, so partial agreement adds up: equal major type and subtype with a
// different frame size give 1 | 2 = 3.
inline constexpr std::uint32_t MF_MEDIATYPE_EQUAL_FORMAT_TYPES = 2;
inline constexpr std::uint32_t MF_MEDIATYPE_EQUAL_FORMAT_DATA = 4;
inline constexpr std::uint32_t MF_MEDIATYPE_EQUAL_FORMAT_USER_DATA = 8;

// Media types and formats.
inline constexpr GUID MFMediaType_Video =
    guid("73646976-0000-0010-8000-00AA00389B71");
inline constexpr GUID MFVideoFormat_NV12 =
    guid("3231564E-0000-0010-8000-00AA00389B71");
// The same number as the first field of MFVideoFormat_NV12; its bytes from the lowest up, 4E 56 31
// 32, are the letters N V 1 2. Buffer creation takes this code, while media types carry the GUID.
inline constexpr std::uint32_t FOURCC_NV12 = 0x3231564E;

// Media type attributes.
inline constexpr GUID MF_MT_MAJOR_TYPE =
    guid("48eba18e-f8c9-4687-bf11-0a74c9f96a8f");
inline constexpr GUID MF_MT_SUBTYPE =
    guid("f7e34c9a-42e8-4714-b74b-cb29d72c35e5");
inline constexpr GUID MF_MT_FRAME_SIZE =
    guid("1652c33d-d6b2-4012-b834-72030849a37d");
inline constexpr GUID MF_MT_FRAME_RATE =
    guid("c459a2e8-3d2c-4e44-b132-fee5156c7bb0");
inline constexpr GUID MF_MT_FRAME_RATE_RANGE_MIN =
    guid("d2e7558c-dc1f-403f-9a72-d28bb1eb3b5e");
inline constexpr GUID MF_MT_FRAME_RATE_RANGE_MAX =
    guid("e3371d41-b4cf-4a05-bd4e-20b88bb2c4d6");
inline constexpr GUID MF_MT_PIXEL_ASPECT_RATIO =
    guid("c6376a1e-8d0a-4027-be45-6d9a0ad39bb6");
inline constexpr GUID MF_MT_INTERLACE_MODE =
    guid("e2724bb8-e676-4806-b4b2-a8d6efb44ccd");
inline constexpr GUID MF_MT_DEFAULT_STRIDE =
    guid("644b4e48-1e02-4516-b0eb-c01ca9d49ac6");
inline constexpr GUID MF_MT_SAMPLE_SIZE =
    guid("dad3ab78-1990-408b-bce2-eba673dacc10");
inline constexpr GUID MF_MT_AVG_BITRATE =
    guid("20332624-fb0d-4d9e-bd0d-cbf6786c102e");
inline constexpr GUID MF_MT_FIXED_SIZE_SAMPLES =
    guid("b8ebefaf-b718-4e04-b0a9-116775e3321b");
// Absent or 0 makes IsCompressedFormat report a compressed type, so an uncompressed type has to
// set it.
inline constexpr GUID MF_MT_ALL_SAMPLES_INDEPENDENT =
    guid("c9173739-5e56-461c-b713-46fb995cb95f");
inline constexpr GUID MF_MT_YUV_MATRIX =
    guid("3e23d450-2c75-4d25-a00e-b91670d12327");
inline constexpr GUID MF_MT_VIDEO_NOMINAL_RANGE =
    guid("c21b8ee5-b956-4071-8daf-325edf5cab11");
inline constexpr std::uint32_t MFVideoInterlace_Progressive = 2;
inline constexpr std::uint32_t MFVideoTransferMatrix_BT709 = 1;
inline constexpr std::uint32_t MFNominalRange_16_235 = 2;

// Capture-device attributes.
inline constexpr GUID MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE =
    guid("c60ac5fe-252a-478f-a0ef-bc8fa5f7cad3");
inline constexpr GUID MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_GUID =
    guid("8ac3587a-4ae7-42d8-99e0-0a6013eef90f");
inline constexpr GUID MF_DEVSOURCE_ATTRIBUTE_FRIENDLY_NAME =
    guid("60d0e559-52f8-4fa2-bbce-acdb34a8ec01");
inline constexpr GUID MF_VIRTUALCAMERA_PROVIDE_ASSOCIATED_CAMERA_SOURCES =
    guid("F0273718-4A4D-4AC5-A15D-305EB5E90667");
inline constexpr GUID MF_DEVICESTREAM_STREAM_CATEGORY =
    guid("2939e7b8-a62e-4579-b674-d4073dfabbba");
inline constexpr GUID MF_DEVICESTREAM_STREAM_ID =
    guid("11bd5120-d124-446b-88e6-17060257fff9");
inline constexpr GUID MF_DEVICESTREAM_FRAMESERVER_SHARED =
    guid("1CB378E9-B279-41D4-AF97-34A243E68320");
inline constexpr GUID MF_DEVICESTREAM_ATTRIBUTE_FRAMESOURCE_TYPES =
    guid("17145FD1-1B2B-423C-8001-2B6833ED3588");
inline constexpr GUID MF_DEVICESTREAM_MAX_FRAME_BUFFERS =
    guid("1684cebe-3175-4985-882c-0efd3e8ac11e");
inline constexpr GUID PINNAME_VIDEO_CAPTURE =
    guid("FB6C4281-0353-11D1-905F-0000C0CC16BA");

// Sample attributes.
inline constexpr GUID MFSampleExtension_CleanPoint =
    guid("9cdf01d8-a0f0-43ba-b077-eaa06cbd728a");
// Kept among the sample's attributes, so a pooled sample drops it when its last reference goes.
inline constexpr GUID MFSampleExtension_Token =
    guid("8294da66-f328-4805-b551-00deb4c57a61");

// Source characteristics.
inline constexpr std::uint32_t MFMEDIASOURCE_IS_LIVE = 1;

}  // namespace platform::mf
