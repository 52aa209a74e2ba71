// The memory of a decoded visit's groups and elements: one block per visit, sized by the
// decode from the visit's packet count, instead of one allocation per group. A read of many
// visits otherwise spends a large share of its time allocating and freeing every group's
// element array.
//
// The decode hands the block out in order and then closes it. Everything later (an element
// appended to a group beyond its room, a copy of a group or a visit) takes ordinary heap
// memory, so a block never grows and is never shared between threads after the decode. The
// block is freed with the last container that uses it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

namespace qor::record {

class alignas(alignof(std::max_align_t)) VisitBlock {
 public:
  // A block of `bytes` bytes, not yet used by any container.
  static VisitBlock* make(std::size_t bytes) {
    void* at = ::operator new(sizeof(VisitBlock) + bytes);
    return new (at) VisitBlock(bytes);
  }

  VisitBlock(const VisitBlock&) = delete;
  VisitBlock& operator=(const VisitBlock&) = delete;

  // Room for `bytes` bytes aligned to `align`, or nullptr once the block is closed or full.
  void* take(std::size_t bytes, std::size_t align) {
    if (closed_) return nullptr;
    const std::size_t at = (used_ + align - 1) / align * align;
    if (at > size_ || size_ - at < bytes) return nullptr;
    used_ = at + bytes;
    return data() + at;
  }
  // True when `p` points into the block.
  bool holds(const void* p) const {
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    const auto first = reinterpret_cast<std::uintptr_t>(data());
    return at >= first && at - first < size_;
  }
  // After the decode: every later request goes to the heap.
  void close() { closed_ = true; }

  void retain() { users_.fetch_add(1, std::memory_order_relaxed); }
  void release() {
    if (users_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      this->~VisitBlock();
      ::operator delete(this);
    }
  }

 private:
  explicit VisitBlock(std::size_t size) : size_(size) {}
  ~VisitBlock() = default;

  unsigned char* data() { return reinterpret_cast<unsigned char*>(this) + sizeof(VisitBlock); }
  const unsigned char* data() const {
    return reinterpret_cast<const unsigned char*>(this) + sizeof(VisitBlock);
  }

  std::atomic<std::size_t> users_{0};
  std::size_t size_;
  std::size_t used_ = 0;
  bool closed_ = false;
};

// An allocator that takes memory from a visit block while it has room and is open, and from
// the heap otherwise. Default-made, it is the heap allocator. A copy of a container starts on
// the heap; a container moved or swapped takes its block along.
template <class T>
class BlockAllocator {
 public:
  using value_type = T;
  using propagate_on_container_copy_assignment = std::false_type;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;
  using is_always_equal = std::false_type;

  BlockAllocator() = default;
  explicit BlockAllocator(VisitBlock* block) : block_(block) {
    if (block_ != nullptr) block_->retain();
  }
  BlockAllocator(const BlockAllocator& other) : BlockAllocator(other.block_) {}
  template <class U>
  BlockAllocator(const BlockAllocator<U>& other) : BlockAllocator(other.block()) {}
  BlockAllocator& operator=(const BlockAllocator& other) {
    if (other.block_ != nullptr) other.block_->retain();
    if (block_ != nullptr) block_->release();
    block_ = other.block_;
    return *this;
  }
  ~BlockAllocator() {
    if (block_ != nullptr) block_->release();
  }

  BlockAllocator select_on_container_copy_construction() const { return BlockAllocator(); }

  T* allocate(std::size_t n) {
    if (block_ != nullptr) {
      if (void* p = block_->take(n * sizeof(T), alignof(T))) return static_cast<T*>(p);
    }
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) {
    if (block_ != nullptr && block_->holds(p)) return;  // freed with the block
    std::allocator<T>().deallocate(p, n);
  }

  VisitBlock* block() const { return block_; }

  template <class U>
  bool operator==(const BlockAllocator<U>& other) const {
    return block_ == other.block();
  }

 private:
  VisitBlock* block_ = nullptr;
};

// A vector whose storage may lie in a visit block.
template <class T>
using BlockVector = std::vector<T, BlockAllocator<T>>;

}  // namespace qor::record
