#pragma once

#include <boost/asio/buffer.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>

// What a relay holds only while bytes are in flight: a copy buffer or a
// splice pipe, leased from a small pool of the calling thread and given back
// when the bytes are written. An idle relay holds neither.
namespace skarn::app::dispatcher {

namespace asio = boost::asio;

// A copy buffer of a fixed size. Empty (false) when the memory ran out.
class RelayBuffer {
 public:
  // Buffers of the default relay size come from the pool; other sizes are
  // allocated for the lease.
  static RelayBuffer take(std::size_t size);
  RelayBuffer() = default;
  RelayBuffer(RelayBuffer&& other) noexcept { swap(other); }
  RelayBuffer& operator=(RelayBuffer&& other) noexcept {
    RelayBuffer(std::move(other)).swap(*this);
    return *this;
  }
  ~RelayBuffer();

  explicit operator bool() const { return data_ != nullptr; }
  std::uint8_t* data() { return data_.get(); }
  asio::mutable_buffer buffer() { return asio::buffer(data_.get(), size_); }

 private:
  void swap(RelayBuffer& other) noexcept {
    data_.swap(other.data_);
    std::swap(size_, other.size_);
  }
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
};

// A non-blocking pipe for splice(2). Empty (false) when none could be
// made (errno tells why).
class RelayPipe {
 public:
  // The capacity asked for: every splice costs a system call and a push of
  // the socket it writes, so a full pipe moves this much per pair of them
  // instead of the default 64 KiB. The kernel may grant less (the
  // process's pipe limits); capacity() says what the pipe holds.
  static constexpr std::size_t kWantedCapacity = 1 << 20;

  static RelayPipe take();
  RelayPipe() = default;
  RelayPipe(RelayPipe&& other) noexcept { swap(other); }
  RelayPipe& operator=(RelayPipe&& other) noexcept {
    RelayPipe(std::move(other)).swap(*this);
    return *this;
  }
  ~RelayPipe();  // back to the pool when empty, closed otherwise

  explicit operator bool() const { return read_ >= 0; }
  int read_end() const { return read_; }
  int write_end() const { return write_; }
  // Bytes the pipe holds at most: what one splice into it asks for.
  std::size_t capacity() const { return capacity_; }
  // Bytes in the pipe now; a lease that ends with some closes the pipe.
  void set_held(std::size_t held) { held_ = held; }
  std::size_t held() const { return held_; }

 private:
  void swap(RelayPipe& other) noexcept {
    std::swap(read_, other.read_);
    std::swap(write_, other.write_);
    std::swap(held_, other.held_);
    std::swap(capacity_, other.capacity_);
  }
  int read_ = -1;
  int write_ = -1;
  std::size_t held_ = 0;
  std::size_t capacity_ = 0;
};

// Pooled items of the calling thread (for tests).
std::size_t pooled_relay_buffers();
std::size_t pooled_relay_pipes();

}  // namespace skarn::app::dispatcher
