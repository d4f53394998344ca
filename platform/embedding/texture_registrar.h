// External textures fed by the plug-in with 32-bit RGBA pixel buffers and
// drawn by the engine on its raster thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace platform::embedding {

// One picture: width × height pixels, 4 bytes each (R, G, B, A), rows packed.
struct PixelBuffer {
  const std::uint8_t* buffer = nullptr;
  std::size_t width = 0;
  std::size_t height = 0;
};

// A texture whose pixels come from a callback. The engine calls it on its
// raster thread with the size it would like (a hint) and copies the pixels
// before it calls again; a null return draws nothing new.
class PixelBufferTexture {
 public:
  using CopyBufferCallback = std::function<const PixelBuffer*(std::size_t width, std::size_t height)>;
  explicit PixelBufferTexture(CopyBufferCallback copy) : copy_(std::move(copy)) {}
  const PixelBuffer* CopyPixelBuffer(std::size_t width, std::size_t height) const {
    return copy_ ? copy_(width, height) : nullptr;
  }

 private:
  CopyBufferCallback copy_;
};

class TextureRegistrar {
 public:
  virtual ~TextureRegistrar() = default;

  // Registers the borrowed texture (it must outlive its unregistration) and
  // returns its id, which is never negative. Platform thread.
  virtual std::int64_t RegisterTexture(PixelBufferTexture* texture) = 0;

  // Asks the engine to draw the texture again; false for an unknown id. Any
  // thread.
  virtual bool MarkTextureFrameAvailable(std::int64_t texture_id) = 0;

  // Unregisters the texture; `done` runs on the platform thread once the
  // engine will not call the texture's callback again (also for an unknown
  // id). Platform thread.
  virtual void UnregisterTexture(std::int64_t texture_id, std::function<void()> done) = 0;
};

}  // namespace platform::embedding
