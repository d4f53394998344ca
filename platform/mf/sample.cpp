/*
 * Provides byte and picture buffers, samples that carry them with a time and a duration, and an
 * allocator that lends out reusable NV12 samples. A lent sample does not simply die at its last
 * release: it resets itself and returns to the free list of the pool it shares with its allocator,
 * or deletes itself once that pool has been shut down. The allocator must be initialised with an
 * NV12 type before it lends anything, and each successful initialisation starts a new pool.
 */
#include "platform/mf/sample.h"

#include <time.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/com/ref_counted.h"

namespace platform::mf {

using com::ComPtr;
using com::E_INVALIDARG;
using com::E_NOINTERFACE;
using com::E_OUTOFMEMORY;
using com::E_POINTER;
using com::IUnknown;
using com::S_OK;

namespace {

constexpr std::uint32_t kPitchAlign = 64;

class MemoryBuffer final : public com::RefCounted<IMFMediaBuffer> {
 public:
  // The storage is zero-filled and never resized, so a pointer from Lock stays good for the
  // buffer's life and Unlock has nothing to do.
  explicit MemoryBuffer(std::uint32_t max) : bytes_(max) {}
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (!out) return E_POINTER;
    void* p = nullptr;
    if (iid == IUnknown::IID || iid == IMFMediaBuffer::IID) p = this;
    return Answer(p, out);
  }
  HRESULT Lock(std::uint8_t** buffer, std::uint32_t* max_length,
               std::uint32_t* current_length) override {
    if (!buffer) return E_POINTER;
    *buffer = bytes_.data();
    if (max_length) *max_length = static_cast<std::uint32_t>(bytes_.size());
    if (current_length) *current_length = current_;
    return S_OK;
  }
  HRESULT Unlock() override { return S_OK; }
  HRESULT GetCurrentLength(std::uint32_t* length) override {
    if (!length) return E_POINTER;
    *length = current_;
    return S_OK;
  }
  HRESULT SetCurrentLength(std::uint32_t length) override {
    if (length > bytes_.size()) return E_INVALIDARG;
    current_ = length;
    return S_OK;
  }
  HRESULT GetMaxLength(std::uint32_t* length) override {
    if (!length) return E_POINTER;
    *length = static_cast<std::uint32_t>(bytes_.size());
    return S_OK;
  }

 private:
  std::vector<std::uint8_t> bytes_;
  std::atomic<std::uint32_t> current_{0};
};

// An NV12 picture: `height` luma rows and `height`/2 chroma rows, each
// `pitch` bytes apart.
class Nv12Buffer final : public com::RefCounted<IMFMediaBuffer, IMF2DBuffer2> {
 public:
  // The pitch is the width rounded up to 64: 1280 stays 1280, while 720 becomes (720 + 63) / 64 *
  // 64 = 768. At 720 x 480 the storage then has 768 * 480 * 3 / 2 = 552960 bytes, against 518400
  // without row padding.
  Nv12Buffer(std::uint32_t width, std::uint32_t height)
      : width_(width),
        height_(height),
        pitch_((width + kPitchAlign - 1) / kPitchAlign * kPitchAlign),
        size_(std::size_t{pitch_} * height * 3 / 2),
        // Left uninitialised like any fresh picture buffer: a writer fills
        // it, and zeroing 3 MB per sample costs more than the picture.
        bytes_(std::make_unique_for_overwrite<std::uint8_t[]>(size_)) {}

  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (!out) return E_POINTER;
    void* p = nullptr;
    // Both interface bases contain an IUnknown, and COM identity needs the same pointer for each
    // request, so IUnknown goes through IMFMediaBuffer.
    if (iid == IUnknown::IID || iid == IMFMediaBuffer::IID)
      p = static_cast<IMFMediaBuffer*>(this);
    else if (iid == IMF2DBuffer::IID || iid == IMF2DBuffer2::IID)
      p = static_cast<IMF2DBuffer2*>(this);
    return Answer(p, out);
  }

  // Hands out rows without padding. When pitch equals width that is the picture itself; otherwise
  // the first lock copies it into contiguous_, nested locks share that copy, and the last Unlock
  // writes it back. Do not write through the 2D calls in between, as the write-back replaces those
  // rows.
  HRESULT Lock(std::uint8_t** buffer, std::uint32_t* max_length,
               std::uint32_t* current_length) override {
    if (!buffer) return E_POINTER;
    std::lock_guard lock(mutex_);
    if (pitch_ == width_) {
      *buffer = bytes_.get();
    } else {
      if (plain_locks_ == 0) {
        contiguous_.resize(contiguous_length());
        copy_rows(bytes_.get(), pitch_, contiguous_.data(), width_);
      }
      *buffer = contiguous_.data();
    }
    ++plain_locks_;
    if (max_length) *max_length = contiguous_length();
    if (current_length) *current_length = current_;
    return S_OK;
  }
  HRESULT Unlock() override {
    std::lock_guard lock(mutex_);
    // Locks are counted in the direct case too, so an Unlock without a Lock is refused for either
    // layout.
    if (plain_locks_ == 0) return E_INVALIDARG;
    if (--plain_locks_ == 0 && pitch_ != width_)
      copy_rows(contiguous_.data(), width_, bytes_.get(), pitch_);
    return S_OK;
  }
  HRESULT GetCurrentLength(std::uint32_t* length) override {
    if (!length) return E_POINTER;
    *length = current_;
    return S_OK;
  }
  HRESULT SetCurrentLength(std::uint32_t length) override {
    if (length > contiguous_length()) return E_INVALIDARG;
    current_ = length;
    return S_OK;
  }
  HRESULT GetMaxLength(std::uint32_t* length) override {
    if (!length) return E_POINTER;
    *length = contiguous_length();
    return S_OK;
  }

  HRESULT Lock2D(std::uint8_t** scanline0, std::int32_t* pitch) override {
    return GetScanline0AndPitch(scanline0, pitch);
  }
  HRESULT Unlock2D() override { return S_OK; }
  HRESULT Lock2DSize(std::uint8_t** scanline0, std::int32_t* pitch,
                     std::uint8_t** buffer_start,
                     std::uint32_t* buffer_length) override {
    // Rows run top down, so the first scanline and the buffer start are the same address; the
    // length includes the row padding.
    if (!buffer_start || !buffer_length) return E_POINTER;
    if (HRESULT hr = GetScanline0AndPitch(scanline0, pitch); com::failed(hr))
      return hr;
    *buffer_start = bytes_.get();
    *buffer_length = static_cast<std::uint32_t>(size_);
    return S_OK;
  }
  HRESULT GetScanline0AndPitch(std::uint8_t** scanline0,
                               std::int32_t* pitch) override {
    if (!scanline0 || !pitch) return E_POINTER;
    *scanline0 = bytes_.get();
    *pitch = static_cast<std::int32_t>(pitch_);
    return S_OK;
  }
  HRESULT IsContiguousFormat(bool* contiguous) override {
    if (!contiguous) return E_POINTER;
    *contiguous = pitch_ == width_;
    return S_OK;
  }
  HRESULT GetContiguousLength(std::uint32_t* length) override {
    if (!length) return E_POINTER;
    *length = contiguous_length();
    return S_OK;
  }
  HRESULT ContiguousCopyTo(std::uint8_t* dest, std::uint32_t length) override {
    if (!dest) return E_POINTER;
    if (length < contiguous_length()) return MF_E_BUFFERTOOSMALL;
    copy_rows(bytes_.get(), pitch_, dest, width_);
    return S_OK;
  }
  HRESULT ContiguousCopyFrom(const std::uint8_t* src,
                             std::uint32_t length) override {
    if (!src) return E_POINTER;
    if (length < contiguous_length()) return MF_E_BUFFERTOOSMALL;
    copy_rows(src, width_, bytes_.get(), pitch_);
    return S_OK;
  }

 private:
  // Fits 32 bits because creation refuses sides above 16384: 16384 * 16384 * 3 = 805306368, which
  // is below 2^32.
  std::uint32_t contiguous_length() const { return width_ * height_ * 3 / 2; }
  void copy_rows(const std::uint8_t* src, std::uint32_t src_pitch,
                 std::uint8_t* dst, std::uint32_t dst_pitch) const {
    // Chroma adds half as many rows as luma, 480 + 240 = 720 for a height of 480. A chroma row is
    // also width_ bytes long, since it interleaves U and V at half the horizontal resolution.
    // Padding bytes are not touched.
    std::uint32_t rows = height_ + height_ / 2;
    for (std::uint32_t r = 0; r < rows; ++r)
      std::memcpy(dst + std::size_t{r} * dst_pitch,
                  src + std::size_t{r} * src_pitch, width_);
  }

  // Members are initialised in declaration order: pitch_ must come before size_ and size_ before
  // bytes_, as each is computed from the one before.
  const std::uint32_t width_, height_, pitch_;
  const std::size_t size_;
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::mutex mutex_;
  std::uint32_t plain_locks_ = 0;
  std::vector<std::uint8_t> contiguous_;
  std::atomic<std::uint32_t> current_{0};
};

// Base of the plain and the pooled sample. mutex_ is not recursive, so a method holding it must
// not call another method of this class that locks it.
class Sample : public AttributesImpl<IMFSample> {
 public:
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (!out) return E_POINTER;
    void* p = attributes_interface(iid);
    if (iid == IMFSample::IID) p = static_cast<IMFSample*>(this);
    *out = p;
    if (!p) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  HRESULT GetSampleTime(std::int64_t* time) override {
    if (!time) return E_POINTER;
    std::lock_guard lock(mutex_);
    if (!time_) return MF_E_NO_SAMPLE_TIMESTAMP;
    *time = *time_;
    return S_OK;
  }
  HRESULT SetSampleTime(std::int64_t time) override {
    std::lock_guard lock(mutex_);
    time_ = time;
    return S_OK;
  }
  HRESULT GetSampleDuration(std::int64_t* duration) override {
    if (!duration) return E_POINTER;
    std::lock_guard lock(mutex_);
    if (!duration_) return MF_E_NO_SAMPLE_DURATION;
    *duration = *duration_;
    return S_OK;
  }
  HRESULT SetSampleDuration(std::int64_t duration) override {
    std::lock_guard lock(mutex_);
    duration_ = duration;
    return S_OK;
  }
  HRESULT GetBufferCount(std::uint32_t* count) override {
    if (!count) return E_POINTER;
    std::lock_guard lock(mutex_);
    *count = static_cast<std::uint32_t>(buffers_.size());
    return S_OK;
  }
  HRESULT GetBufferByIndex(std::uint32_t index,
                           IMFMediaBuffer** buffer) override {
    if (!buffer) return E_POINTER;
    std::lock_guard lock(mutex_);
    if (index >= buffers_.size()) return E_INVALIDARG;
    return buffers_[index].copy_to(buffer);
  }
  // Joins several buffers, in the order they were added, into one memory buffer that then replaces
  // them, so a repeated call takes the one-buffer path. Buffers of 100 and 50 bytes give 150, with
  // the second copied in at offset 100.
  HRESULT ConvertToContiguousBuffer(IMFMediaBuffer** buffer) override {
    if (!buffer) return E_POINTER;
    std::vector<ComPtr<IMFMediaBuffer>> list;
    {
      std::lock_guard lock(mutex_);
      list = buffers_;
    }
    if (list.empty()) return E_INVALIDARG;
    if (list.size() == 1) return list[0].copy_to(buffer);
    std::uint32_t total = 0;
    GetTotalLength(&total);
    ComPtr<IMFMediaBuffer> joined;
    if (HRESULT hr = MFCreateMemoryBuffer(total, joined.put()); com::failed(hr))
      return hr;
    std::uint8_t* dst = nullptr;
    joined->Lock(&dst, nullptr, nullptr);
    std::uint32_t at = 0;
    for (const auto& b : list) {
      std::uint8_t* src = nullptr;
      std::uint32_t len = 0;
      if (com::succeeded(b->Lock(&src, nullptr, &len))) {
        std::memcpy(dst + at, src, len);
        at += len;
        b->Unlock();
      }
    }
    joined->Unlock();
    joined->SetCurrentLength(at);
    {
      std::lock_guard lock(mutex_);
      buffers_ = {joined};
    }
    return joined.copy_to(buffer);
  }
  HRESULT AddBuffer(IMFMediaBuffer* buffer) override {
    if (!buffer) return E_POINTER;
    std::lock_guard lock(mutex_);
    buffers_.emplace_back(buffer);
    return S_OK;
  }
  HRESULT RemoveAllBuffers() override {
    // Declared before the lock so that the buffers are released after the unlock, since a last
    // release may run a buffer's destructor.
    std::vector<ComPtr<IMFMediaBuffer>> old;
    std::lock_guard lock(mutex_);
    old.swap(buffers_);
    return S_OK;
  }
  HRESULT GetTotalLength(std::uint32_t* length) override {
    if (!length) return E_POINTER;
    std::lock_guard lock(mutex_);
    std::uint32_t total = 0;
    for (const auto& b : buffers_) {
      std::uint32_t n = 0;
      b->GetCurrentLength(&n);
      total += n;
    }
    *length = total;
    return S_OK;
  }

 protected:
  // Back to a fresh sample holding only `buffer`.
  void reset_to(const ComPtr<IMFMediaBuffer>& buffer) {
    DeleteAllItems();
    std::lock_guard lock(mutex_);
    time_.reset();
    duration_.reset();
    buffers_ = {buffer};
  }

 private:
  std::mutex mutex_;
  std::optional<std::int64_t> time_, duration_;
  std::vector<ComPtr<IMFMediaBuffer>> buffers_;
};

class PooledSample;

// The samples of one allocator, shared with the samples it lent out so
// that a sample released after its allocator still finds where it belongs.
struct Pool {
  // Guards live, made and free. The width, height and max are set before the pool has any samples
  // and stay fixed.
  std::mutex mutex;
  bool live = false;
  std::uint32_t width = 0, height = 0, max = 0, made = 0;
  // Samples waiting to be lent, owned by the pool through plain pointers. Each of them holds a
  // shared_ptr back to the pool, a cycle that UninitializeSampleAllocator breaks by deleting them.
  std::vector<PooledSample*> free;
};

class PooledSample final : public Sample {
 public:
  PooledSample(std::shared_ptr<Pool> pool, ComPtr<IMFMediaBuffer> buffer)
      : pool_(std::move(pool)), buffer_(std::move(buffer)) {
    AddBuffer(buffer_.get());
  }
  void reissue() { revive(); }

 private:
  // Takes the place of plain deletion when the last reference goes. The reset comes first because
  // another thread may lend the sample again as soon as it is in the free list.
  void on_final_release() override {
    // Drops what the last user attached (a token, times) before it waits.
    reset_to(buffer_);
    // A local reference, because after the push or the delete this object's pool_ may no longer be
    // touched, while the mutex must outlive the lock object.
    std::shared_ptr<Pool> pool = pool_;
    std::unique_lock lock(pool->mutex);
    if (pool->live) {
      pool->free.push_back(this);
      return;
    }
    --pool->made;
    lock.unlock();
    delete this;
  }

  std::shared_ptr<Pool> pool_;
  ComPtr<IMFMediaBuffer> buffer_;
};

class VideoSampleAllocator final
    : public com::RefCounted<IMFVideoSampleAllocatorEx> {
 public:
  VideoSampleAllocator() : pool_(std::make_shared<Pool>()) {}
  ~VideoSampleAllocator() { UninitializeSampleAllocator(); }

  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (!out) return E_POINTER;
    void* p = nullptr;
    if (iid == IUnknown::IID || iid == IMFVideoSampleAllocator::IID ||
        iid == IMFVideoSampleAllocatorEx::IID)
      p = this;
    return Answer(p, out);
  }

  HRESULT SetDirectXManager(IUnknown*) override { return S_OK; }
  // Samples on loan are left alone. With 4 made and 3 waiting, `made` drops to 1; the last sample
  // finds `live` false on its release, takes `made` to 0 and deletes itself. A second call finds
  // an empty list and changes nothing.
  HRESULT UninitializeSampleAllocator() override {
    std::vector<PooledSample*> free;
    {
      std::lock_guard lock(pool_->mutex);
      pool_->live = false;
      free.swap(pool_->free);
      pool_->made -= static_cast<std::uint32_t>(free.size());
    }
    for (PooledSample* s : free) delete s;
    return S_OK;
  }
  HRESULT InitializeSampleAllocator(std::uint32_t count,
                                    IMFMediaType* type) override {
    return InitializeSampleAllocatorEx(count, count, nullptr, type);
  }
  HRESULT InitializeSampleAllocatorEx(std::uint32_t initial_samples,
                                      std::uint32_t max_samples, IMFAttributes*,
                                      IMFMediaType* type) override {
    if (!type) return E_POINTER;
    GUID subtype;
    std::uint32_t w = 0, h = 0;
    // The argument checks come before the old pool is closed, so a call they refuse leaves the
    // allocator working as it was. Odd sides are refused because NV12 has one chroma pair for 2 x
    // 2 luma pixels.
    if (com::failed(type->GetGUID(MF_MT_SUBTYPE, &subtype)) ||
        subtype != MFVideoFormat_NV12 ||
        com::failed(MFGetAttributeSize(type, MF_MT_FRAME_SIZE, &w, &h)) ||
        w == 0 || h == 0 || w % 2 || h % 2)
      return MF_E_INVALIDMEDIATYPE;
    if (max_samples == 0 || initial_samples > max_samples) return E_INVALIDARG;
    UninitializeSampleAllocator();
    // Samples lent out before stay with the old pool.
    pool_ = std::make_shared<Pool>();
    pool_->live = true;
    pool_->width = w;
    pool_->height = h;
    pool_->max = max_samples;
    for (std::uint32_t i = 0; i < initial_samples; ++i) {
      PooledSample* s = make_sample();
      if (!s) return E_OUTOFMEMORY;
      std::lock_guard lock(pool_->mutex);
      pool_->free.push_back(s);
    }
    return S_OK;
  }
  HRESULT AllocateSample(IMFSample** sample) override {
    if (!sample) return E_POINTER;
    *sample = nullptr;
    PooledSample* s = nullptr;
    {
      std::lock_guard lock(pool_->mutex);
      if (!pool_->live) return MF_E_NOT_INITIALIZED;
      if (!pool_->free.empty()) {
        s = pool_->free.back();
        pool_->free.pop_back();
      } else if (pool_->made >= pool_->max) {
        return MF_E_SAMPLEALLOCATOR_EMPTY;
      }
    }
    // A waiting sample must be revived before it is lent again; a new one goes out with the
    // reference it was made with. make_sample runs outside the lock above because it takes the
    // pool mutex itself.
    if (s) {
      s->reissue();
    } else {
      s = make_sample();
      if (!s) return E_OUTOFMEMORY;
    }
    *sample = s;
    return S_OK;
  }

 private:
  PooledSample* make_sample() {
    ComPtr<IMFMediaBuffer> buffer;
    if (com::failed(MFCreate2DMediaBuffer(pool_->width, pool_->height,
                                          FOURCC_NV12, false, buffer.put())))
      return nullptr;
    // A new picture buffer reports length 0, so the full picture size is set here: 1280 x 720
    // gives 1382400. The size check at buffer creation has already ruled out an overflow.
    buffer->SetCurrentLength(pool_->width * pool_->height * 3 / 2);
    auto* s = new (std::nothrow) PooledSample(pool_, buffer);
    if (s) {
      std::lock_guard lock(pool_->mutex);
      ++pool_->made;
    }
    return s;
  }

  std::shared_ptr<Pool> pool_;
};

class PlainSample final : public Sample {};

}  // namespace

HRESULT MFCreateMemoryBuffer(std::uint32_t max_length, IMFMediaBuffer** out) {
  if (!out) return E_POINTER;
  *out = new (std::nothrow) MemoryBuffer(max_length);
  return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT MFCreate2DMediaBuffer(std::uint32_t width, std::uint32_t height,
                              std::uint32_t fourcc, bool bottom_up,
                              IMFMediaBuffer** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (fourcc != FOURCC_NV12) return MF_E_INVALIDMEDIATYPE;
  if (width == 0 || height == 0 || width % 2 || height % 2 || bottom_up ||
      width > 16384 || height > 16384)
    return E_INVALIDARG;
  auto* b = new (std::nothrow) Nv12Buffer(width, height);
  if (!b) return E_OUTOFMEMORY;
  *out = static_cast<IMFMediaBuffer*>(b);
  return S_OK;
}

HRESULT MFCreateSample(IMFSample** out) {
  if (!out) return E_POINTER;
  *out = new (std::nothrow) PlainSample();
  return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT MFCreateVideoSampleAllocatorEx(const GUID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  auto* a = new (std::nothrow) VideoSampleAllocator();
  if (!a) return E_OUTOFMEMORY;
  // QueryInterface adds the caller's reference and Release drops the one from creation, so an
  // unknown iid also destroys the allocator again.
  HRESULT hr = a->QueryInterface(iid, out);
  a->Release();
  return hr;
}

// Counts in steps of 100 ns: 2 s and 500000000 ns give 20000000 + 5000000 = 25000000. The
// monotonic clock does not jump when the wall clock is set, but it is no calendar time either, so
// it suits timestamps and differences.
std::int64_t MFGetSystemTime() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 10'000'000 + ts.tv_nsec / 100;
}

}  // namespace platform::mf
