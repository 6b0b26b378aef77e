// Output sinks and the default memory manager.
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

#include "libs/data/jpegenc/encoder.h"

namespace jpegenc {

// The used bytes of the last reservation are committed first, then the container grows to hold
// extra more bytes. The pointer handed out lasts only until the next Reserve or Finish, since a
// resize may move the data.
template <typename Container>
bool ContainerSink<Container>::Reserve(size_t used, size_t extra, uint8_t** out) {
  // A size past the container's limit would throw, and one that wraps would hand out too little.
  const size_t limit = container_->max_size();
  if (committed_ > limit || used > limit - committed_ || extra > limit - committed_ - used)
    return false;
  committed_ += used;
  const size_t want = committed_ + extra;
  try {
    container_->resize(want);
  } catch (const std::exception&) {
    return false;  // the room cannot be had: a failure the encoder reports, not an exception
  }
  // A resize that gives any other size is treated as failure.
  if (container_->size() != want) return false;
  // A request for zero extra bytes hands out null.
  if (out) *out = extra ? reinterpret_cast<uint8_t*>(container_->data()) + committed_ : nullptr;
  return true;
}

template <typename Container>
bool ContainerSink<Container>::Finish() {
  // Drops the reserved tail that was never committed.
  container_->resize(committed_);
  return true;
}

template <typename Container>
void ContainerSink<Container>::Clear() {
  container_->clear();
}

template class ContainerSink<std::string>;
template class ContainerSink<std::vector<unsigned char>>;

// An allocation failure returns null instead of throwing.
std::shared_ptr<ByteSink> MakeStringSink(std::string* s) noexcept {
  try {
    return std::make_shared<Sink>(s);
  } catch (const std::exception&) {
    return nullptr;
  }
}

std::shared_ptr<ByteSink> MakeVectorSink(std::vector<unsigned char>* v) noexcept {
  try {
    return std::make_shared<VectorSink>(v);
  } catch (const std::exception&) {
    return nullptr;
  }
}

MemorySink::MemorySink(size_t expected) {
  // The buffer starts 256 bytes above expected. An expected of 0, or one near SIZE_MAX, leaves no
  // buffer, and the first Reserve that needs room allocates one.
  if (expected > 0 && expected <= SIZE_MAX - 256) {
    buffer_ = new (std::nothrow) uint8_t[expected + 256];
    if (buffer_) capacity_ = expected + 256;
  }
}

MemorySink::~MemorySink() { delete[] buffer_; }

bool MemorySink::Reserve(size_t used, size_t extra, uint8_t** out) {
  // committed_ never exceeds capacity_, so this subtraction cannot wrap.
  if (used > capacity_ - committed_) return false;  // more than was ever handed out
  if (extra > SIZE_MAX - 256 - committed_ - used) return false;  // the size would wrap
  committed_ += used;
  if (capacity_ < committed_ + extra) {
    size_t grown = committed_ + extra + 256;
    // Grows to need plus 256, or to double the capacity when that is larger: capacity 1000,
    // committed 900 and extra 300 give 1456 against 2000, so 2000.
    if (capacity_ <= SIZE_MAX / 2 && 2 * capacity_ > grown) grown = 2 * capacity_;
    uint8_t* b = new (std::nothrow) uint8_t[grown];
    if (!b) return false;
    // Only committed bytes are copied; bytes reserved but not committed are not carried over.
    if (committed_) std::memcpy(b, buffer_, committed_);
    delete[] buffer_;
    buffer_ = b;
    capacity_ = grown;
  }
  if (out) *out = extra ? buffer_ + committed_ : nullptr;
  return true;
}

bool MemorySink::Finish() { return true; }

void MemorySink::Clear() {
  delete[] buffer_;
  buffer_ = nullptr;
  committed_ = capacity_ = 0;
}

// The caller takes ownership and frees the buffer with delete[], since it came from new[]. The
// sink is left empty, and its next Reserve allocates afresh.
uint8_t* MemorySink::Release(size_t* size) {
  uint8_t* b = buffer_;
  if (size) *size = committed_;
  buffer_ = nullptr;
  committed_ = capacity_ = 0;
  return b;
}

void* DefaultMemory::Allocate(size_t size) { return std::malloc(size); }
void DefaultMemory::Release(void* p) { std::free(p); }

DefaultMemory* DefaultMemory::Instance() {
  static DefaultMemory instance;  // stateless; safe to share between threads
  return &instance;
}

}  // namespace jpegenc
