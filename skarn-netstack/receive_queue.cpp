/*
 * Links pieces into a list that the producer extends at the tail and the consumer walks from the
 * head, with atomics in place of a lock. A piece already read, at first an empty one, stays in
 * front of the unread ones. Bytes come in through adopt or enqueue, which both end in push, and
 * leave through consume, which dequeue calls after each copy. consume publishes how far it got,
 * and a later adopt or enqueue on the producer's side frees what lies before that point.
 */
#include "skarn-netstack/receive_queue.h"

#include <algorithm>
#include <cstring>

namespace skarn::netstack {

// All four pointers start at one empty piece, so push can link behind tail_ without a special case
// for an empty queue.
ReceiveQueue::ReceiveQueue(size_t capacity)
    : capacity_(int64_t(capacity)), head_(new Piece), consumed_(head_), oldest_(head_), tail_(head_) {}

// Starting at oldest_ covers read pieces not yet reclaimed as well as unread ones. Both sides must
// be done by now, as the relaxed loads order nothing between threads.
ReceiveQueue::~ReceiveQueue() {
  for (Piece* p = oldest_; p;) {
    Piece* next = p->next.load(std::memory_order_relaxed);
    delete p;
    p = next;
  }
}

bool ReceiveQueue::is_full() const { return room() == 0; }

size_t ReceiveQueue::room() const {
  const int64_t held = held_.load(std::memory_order_acquire);
  return held < capacity_ ? size_t(capacity_ - held) : 0;
}

// The acquire load pairs with the release store in consume, so the consumer's last use of a piece
// comes before its deletion. The piece at `consumed` itself stays, because the consumer still
// follows its `next`.
void ReceiveQueue::reclaim() {
  Piece* const consumed = consumed_.load(std::memory_order_acquire);
  while (oldest_ != consumed) {
    Piece* done = oldest_;
    oldest_ = done->next.load(std::memory_order_relaxed);
    if (done->buffer.capacity() > 0 && spares_.size() < kSpareBuffers) spares_.push_back(std::move(done->buffer));
    delete done;
  }
}

Packet ReceiveQueue::take_spare() {
  if (spares_.empty()) return {};
  Packet spare = std::move(spares_.back());
  spares_.pop_back();
  return spare;
}

void ReceiveQueue::push(Piece* piece) {
  tail_->next.store(piece, std::memory_order_release);
  tail_ = piece;
  held_.fetch_add(piece->charge, std::memory_order_acq_rel);
}

bool ReceiveQueue::adopt(Packet& packet, std::span<const uint8_t> data) {
  if (data.empty()) return false;
  const int64_t charge = int64_t(data.size());
  if (held_.load(std::memory_order_acquire) + charge > capacity_) return false;
  auto* piece = new Piece;
  piece->buffer = std::move(packet);  // the bytes stay where they are
  piece->data = data.data();
  piece->len = data.size();
  piece->charge = charge;
  push(piece);
  // Reclaiming first lets a piece read just before supply the buffer handed back.
  reclaim();
  packet = take_spare();
  return true;
}

size_t ReceiveQueue::enqueue(std::span<const uint8_t> data) {
  const int64_t room = capacity_ - held_.load(std::memory_order_acquire);
  if (room <= 0 || data.empty()) return 0;
  const size_t n = std::min(data.size(), size_t(room));
  reclaim();
  auto* piece = new Piece;
  piece->buffer = take_spare();
  piece->buffer.assign(data.begin(), data.begin() + std::ptrdiff_t(n));
  piece->data = piece->buffer.data();
  piece->len = n;
  piece->charge = int64_t(n);
  push(piece);
  return n;
}

bool ReceiveQueue::is_empty() const { return head_->next.load(std::memory_order_acquire) == nullptr; }

std::span<const uint8_t> ReceiveQueue::readable() const {
  const Piece* front = head_->next.load(std::memory_order_acquire);
  if (!front) return {};
  return {front->data + front->read, front->len - front->read};
}

size_t ReceiveQueue::readable_runs(std::span<std::span<const uint8_t>> runs) const {
  size_t filled = 0;
  // The producer only links pieces behind the newest one, and the consumer
  // (the caller) is the only one to read them, so the chain from the
  // oldest unread piece on holds still while it is walked.
  for (const Piece* p = head_->next.load(std::memory_order_acquire); p && filled < runs.size();
       p = p->next.load(std::memory_order_acquire)) {
    runs[filled++] = {p->data + p->read, p->len - p->read};
  }
  return filled;
}

// With pieces of 100 and 200 bytes, consume(150) retires the first and leaves the second at read =
// 50, still charged in full. An `n` beyond what is queued stops at the last piece.
void ReceiveQueue::consume(size_t n) {
  while (n > 0) {
    Piece* front = head_->next.load(std::memory_order_acquire);
    if (!front) return;
    const size_t take = std::min(n, front->len - front->read);
    front->read += take;
    n -= take;
    if (front->read < front->len) return;
    // Read through: it becomes the piece before the oldest unread one, and
    // the one before it is the producer's to free or use again.
    head_ = front;
    held_.fetch_sub(front->charge, std::memory_order_acq_rel);
    consumed_.store(front, std::memory_order_release);
  }
}

size_t ReceiveQueue::dequeue(std::span<uint8_t> out) {
  size_t total = 0;
  while (total < out.size()) {
    auto run = readable();
    if (run.empty()) break;
    const size_t n = std::min(run.size(), out.size() - total);
    std::memcpy(out.data() + total, run.data(), n);
    total += n;
    consume(n);
  }
  return total;
}

}  // namespace skarn::netstack
