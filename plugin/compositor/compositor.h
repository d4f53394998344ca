// The multi-camera compositor: the latest decoded picture of each camera slot
// becomes the one NV12 picture the virtual camera and the preview show. In
// the single layout the primary slot's picture passes as it is; the other
// layouts draw the slots into a 1280x720 canvas. Every picture then goes
// through the present pipeline: privacy check, mirror/zoom/scaling, studio
// effects and watermark, the frame ring and, when allowed, the live preview.
//
// Threads: slot threads (StoreSlotFrame) and the platform thread (the
// setters' recompositions) call in at once; `compose_mutex` serialises every
// composition, so the canvas, the work buffer and the ring are touched by one
// thread at a time. Lock order: compose mutex, a slot's frame mutex, the
// effects mutex; the target's calls run under the compose mutex.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "core/common/simd_level.h"
#include "platform/decode/video_decoder.h"
#include "plugin/effects/studio_fx.h"

namespace vx_texture {

// Layout codes.
inline constexpr std::uint8_t LAYOUT_SINGLE = 0;
inline constexpr std::uint8_t LAYOUT_PIP = 1;
inline constexpr std::uint8_t LAYOUT_SPLIT = 2;
inline constexpr std::uint8_t LAYOUT_GRID = 3;

inline constexpr std::uint32_t kCanvasWidth = 1280;
inline constexpr std::uint32_t kCanvasHeight = 720;
inline constexpr std::size_t kCanvasBytes = std::size_t{kCanvasWidth} * kCanvasHeight * 3 / 2;
// The largest picture a ring slot holds.
inline constexpr std::size_t kMaxPresentBytes = 12'582'912;
inline constexpr std::uint32_t kNv12PixelFormat = 1;

// Returns the layout code of a layout text: "pip" and "picture_in_picture",
// "split" and "side_by_side", "grid" and "quad"; any other text is single.
// Exact comparison: "Grid" is single.
std::uint8_t LayoutFromName(std::string_view name);

// One slot's latest picture: NV12, `height` luma rows of `stride` bytes
// followed by height/2 chroma rows, copied into `data`; or a picture kept
// as its decoder shares it, whose planes `held` keeps (its chroma perhaps
// still planar, interleaved when first read whole).
struct DecodedFrame {
  std::vector<std::uint8_t> data;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stride = 0;
  std::uint64_t timestamp_100ns = 0;
  bool valid = false;
  std::shared_ptr<const void> held{};
  const std::uint8_t* held_luma = nullptr;
  const std::uint8_t* held_chroma = nullptr;
  const platform::decode::PlanarChroma* held_planar = nullptr;

  const std::uint8_t* luma() const { return held ? held_luma : data.data(); }
  // The interleaved chroma rows (made first from planar ones).
  const std::uint8_t* chroma() const {
    if (!held) return data.data() + std::size_t{height} * stride;
    return held_planar != nullptr ? held_planar->interleaved() : held_chroma;
  }
  // The planar chroma of a kept picture that has it, else null.
  const platform::decode::PlanarChroma* planar() const { return held ? held_planar : nullptr; }
  // Whether the planes hold all height x stride x 3/2 bytes.
  bool complete() const {
    return held ? held_luma != nullptr && (held_chroma != nullptr || held_planar != nullptr)
                : data.size() >= std::size_t{height} * stride * 3 / 2;
  }
};

// Luma plane = `luma`, chroma plane = 128, of a packed NV12 picture.
void FillNv12(std::uint8_t* buffer, std::uint32_t width, std::uint32_t height,
              std::uint8_t luma);

// The part of a W x H picture a w x h rectangle shows: the whole picture
// (fit) or its centre cropped to the rectangle's aspect ratio (fill), all
// values even.
struct SourceWindow {
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const SourceWindow&) const = default;
};
SourceWindow BlitSourceWindow(std::uint32_t W, std::uint32_t H, std::uint32_t w,
                              std::uint32_t h, bool fill);

// Draws `source` into the rectangle (x, y, w, h) of a packed NV12 canvas by
// nearest neighbour (a row copy when the sizes match). Draws nothing for an
// invalid or too small picture, a rectangle outside the canvas or fewer
// bytes than the picture's geometry needs. Returns whether it drew; a drawn
// rectangle of even sides is covered entirely.
bool BlitNv12(const DecodedFrame& source, std::uint8_t* canvas, std::uint32_t canvas_width,
              std::uint32_t canvas_height, std::uint32_t x, std::uint32_t y, std::uint32_t w,
              std::uint32_t h, bool fill);
// The same with the loops of one instruction set, which must be available;
// every level draws the same bytes.
bool BlitNv12(core::SimdLevel level, const DecodedFrame& source, std::uint8_t* canvas,
              std::uint32_t canvas_width, std::uint32_t canvas_height, std::uint32_t x,
              std::uint32_t y, std::uint32_t w, std::uint32_t h, bool fill);

// Writes a packed NV12 picture of w x h from the W x H source (stride S):
// centre-cropped by `zoom` (1..3; NaN counts as 1), scaled by nearest
// neighbour and, with `mirror`, flipped left to right. Writes nothing when a
// side is below 2 or S < W.
void ScaleMirrorZoomNv12(const std::uint8_t* source, std::uint32_t W, std::uint32_t H,
                         std::uint32_t S, std::uint8_t* destination, std::uint32_t w,
                         std::uint32_t h, float zoom, bool mirror);
// The same from a source whose chroma rows start at `chroma`.
void ScaleMirrorZoomNv12(const std::uint8_t* luma, const std::uint8_t* chroma, std::uint32_t W,
                         std::uint32_t H, std::uint32_t S, std::uint8_t* destination,
                         std::uint32_t w, std::uint32_t h, float zoom, bool mirror);

// Whether the settings change a picture at all.
bool StudioFxWanted(const plugin::effects::StudioFxSettings& fx);

// Where presented pictures go. Called under the compositor's compose mutex.
class PresentTarget {
 public:
  virtual ~PresentTarget() = default;
  // Publishes one picture in the frame ring; false when the ring refused it.
  virtual bool WriteRingFrame(std::uint32_t width, std::uint32_t height, std::uint32_t stride,
                              std::uint32_t pixel_format, std::uint64_t timestamp_100ns,
                              const std::uint8_t* data, std::uint32_t data_size) = 0;
  // Publishes one picture of `data_size` bytes that `fill` writes straight
  // into the ring, sparing the copy of a picture made elsewhere. Returns the
  // published bytes (as they stay until the next write), or null, without
  // calling `fill`, when the ring refused the picture or cannot be written
  // in place: the caller then makes the picture itself.
  virtual const std::uint8_t* WriteRingFrameInPlace(
      std::uint32_t /*width*/, std::uint32_t /*height*/, std::uint32_t /*stride*/,
      std::uint32_t /*pixel_format*/, std::uint64_t /*timestamp_100ns*/,
      std::uint32_t /*data_size*/, const std::function<void(std::uint8_t*)>& /*fill*/) {
    return nullptr;
  }
  virtual void SetRingPrivacy(bool on) = 0;
  virtual void ResetRingSequence() = 0;
  // Shows the picture in the live preview, when there is one.
  virtual void PresentPreview(const std::uint8_t* data, std::uint32_t width,
                              std::uint32_t height, std::uint32_t stride) = 0;
};

class Compositor {
 public:
  // Steady milliseconds; tests inject their own.
  using Clock = std::function<std::int64_t()>;

  explicit Compositor(PresentTarget& target, Clock now_ms = {});
  Compositor(const Compositor&) = delete;
  Compositor& operator=(const Compositor&) = delete;

  // A slot thread's decoded picture (`height` x `stride` x 3/2 bytes):
  // stored as the slot's latest and composed as the layout wants.
  void StoreSlotFrame(std::uint8_t slot, const std::uint8_t* data, std::uint32_t width,
                      std::uint32_t height, std::uint32_t stride, std::uint64_t timestamp_100ns,
                      bool preview_allowed);
  // The same with the picture kept as its decoder shares it (its owner
  // held), not copied. The single layout presents the stored picture, which
  // then is the one received.
  void StoreSlotPicture(std::uint8_t slot, const platform::decode::Nv12Picture& picture,
                        std::uint64_t timestamp_100ns, bool preview_allowed);

  // Composes the current slots by layout and presents the result; nothing
  // when no slot holds a picture. A slot without a picture draws the
  // background, in the single layout too.
  void ComposeAndPresent(std::uint64_t timestamp_100ns, bool preview_allowed);

  // Marks the slot's picture invalid (slot < 4).
  void InvalidateSlot(std::uint8_t slot);

  // Composes when a slot still holds a picture; otherwise clears
  // `live_frames`, empties the ring and shows the background in the
  // preview, all under the compose mutex so that no slot thread's picture
  // lands between the look and the reset. Returns whether a slot held a
  // picture.
  bool ComposeOrReset();

  // The privacy shutter: on publishes the black slate (ring emptied, then a
  // 1280x720 picture of luma 16) and keeps anything else out; off lets
  // pictures through again and recomposes.
  void SetPrivacyShutter(bool on);

  // Runs `work` under the compose mutex, so no composition writes the ring
  // meanwhile (the ring's reopening and closing).
  void WithComposeLock(const std::function<void()>& work);

  // Replaces the studio effects (under the effects mutex).
  void SetStudioFx(const plugin::effects::StudioFxSettings& fx);
  plugin::effects::StudioFxSettings studio_fx() const;

  // Whether slot `slot` holds a picture.
  bool SlotValid(std::uint8_t slot) const;

  // Settings, written with release stores and read without a lock.
  std::atomic<std::uint8_t> layout{LAYOUT_SINGLE};
  std::atomic<std::uint8_t> primary_slot{0};
  std::atomic<std::uint8_t> secondary_slot{1};
  std::atomic<bool> watermark_enabled{true};
  std::atomic<bool> privacy_shutter{false};
  std::atomic<bool> mirror_horizontal{false};
  // Set by every presented picture; while set, test frames stay hidden.
  std::atomic<bool> live_frames{false};

 private:
  struct SlotFrame {
    mutable std::mutex frame_mutex;
    DecodedFrame frame;
    // Counts every change of `frame`, so a composition can tell whether the
    // picture it drew earlier is still the slot's.
    std::uint64_t generation = 0;
  };

  // After a slot's picture was stored: composes as the layout wants. `data`
  // is the picture as received, or null for the slot's stored one.
  void ComposeAfterStore(std::uint8_t slot, const std::uint8_t* data, std::uint32_t width,
                         std::uint32_t height, std::uint32_t stride,
                         std::uint64_t timestamp_100ns, bool preview_allowed);

  // Both run with compose_mutex_ held.
  void ComposeLocked(std::uint64_t timestamp_100ns, bool preview_allowed);
  // `chroma`: where the chroma rows start (right after the luma rows of a
  // packed picture, elsewhere for one kept from its decoder).
  void PresentFrame(const std::uint8_t* luma, const std::uint8_t* chroma, std::uint32_t width,
                    std::uint32_t height, std::uint32_t stride, std::uint64_t timestamp_100ns,
                    bool preview_allowed);
  // The grid into canvas_: only the quadrants whose slot changed since the
  // last grid drawn there. Returns whether a slot held a picture.
  bool DrawGridLocked();
  // Draws slot `slot` into a rectangle when it holds a picture.
  bool DrawSlot(std::uint8_t slot, std::uint32_t x, std::uint32_t y, std::uint32_t w,
                std::uint32_t h, bool fill);

  PresentTarget& target_;
  Clock now_ms_;
  std::atomic<std::int64_t> last_grid_compose_ms_{0};

  mutable std::mutex fx_mutex_;  // guards fx_
  plugin::effects::StudioFxSettings fx_;

  std::array<SlotFrame, 4> slots_;

  std::mutex compose_mutex_;  // guards canvas_, the grid record and work_buffer_
  std::vector<std::uint8_t> canvas_;
  // Whether canvas_ holds the grid last drawn, and each slot's generation
  // in it. Anything else drawn in canvas_ clears the flag.
  bool grid_in_canvas_ = false;
  std::array<std::uint64_t, 4> grid_generation_{};
  std::vector<std::uint8_t> work_buffer_;
};

}  // namespace vx_texture
