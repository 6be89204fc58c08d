#pragma once
// The audio channel of one dictation session: unbounded, first in first out, one sender (the
// capture callback on the audio layer's worker) and one receiver (the decode thread).
//
// Sending takes no lock and never waits: a chunk is linked onto the queue with atomics and the
// receiver is woken through an eventfd. The receiver waits with a time limit. When the sender is
// gone the receiver still gets every queued chunk, then learns that the channel is closed; when
// the receiver is gone, sends are refused and the chunk is dropped.
#include <sys/eventfd.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace bm::dictation {

using AudioChunk = std::vector<float>;  // 16 kHz mono

namespace detail {

struct AudioQueue {
  struct Node {
    AudioChunk chunk;
    std::atomic<Node*> next{nullptr};
  };

  AudioQueue() : wake_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) { head = tail = new Node; }
  ~AudioQueue() {
    for (Node* node = head; node != nullptr;) {
      Node* next = node->next.load();
      delete node;
      node = next;
    }
    if (wake_fd >= 0) ::close(wake_fd);
  }
  AudioQueue(const AudioQueue&) = delete;
  AudioQueue& operator=(const AudioQueue&) = delete;

  void wake() const {
    const std::uint64_t one = 1;
    if (wake_fd >= 0) (void)!::write(wake_fd, &one, sizeof one);
  }

  // The receiver's end: `head` is a consumed placeholder whose successor is the oldest chunk.
  Node* head;
  // The sender's end.
  Node* tail;
  std::atomic<bool> sender_gone{false};
  std::atomic<bool> receiver_gone{false};
  const int wake_fd;
};

}  // namespace detail

class AudioSender {
 public:
  AudioSender() = default;
  explicit AudioSender(std::shared_ptr<detail::AudioQueue> queue) : queue_(std::move(queue)) {}
  AudioSender(AudioSender&&) noexcept = default;
  AudioSender& operator=(AudioSender&& other) noexcept {
    if (this != &other) {
      close();
      queue_ = std::move(other.queue_);
    }
    return *this;
  }
  AudioSender(const AudioSender&) = delete;
  AudioSender& operator=(const AudioSender&) = delete;
  ~AudioSender() { close(); }

  // Queues the chunk; false (the chunk dropped) when the receiver is gone.
  bool send(AudioChunk chunk) const {
    if (!queue_ || queue_->receiver_gone.load(std::memory_order_acquire)) return false;
    auto* node = new detail::AudioQueue::Node{std::move(chunk)};
    queue_->tail->next.store(node, std::memory_order_release);
    queue_->tail = node;
    queue_->wake();
    return true;
  }

 private:
  void close() {
    if (!queue_) return;
    queue_->sender_gone.store(true, std::memory_order_release);
    queue_->wake();
    queue_.reset();
  }
  std::shared_ptr<detail::AudioQueue> queue_;
};

class AudioReceiver {
 public:
  AudioReceiver() = default;
  explicit AudioReceiver(std::shared_ptr<detail::AudioQueue> queue) : queue_(std::move(queue)) {}
  AudioReceiver(AudioReceiver&&) noexcept = default;
  AudioReceiver& operator=(AudioReceiver&&) = delete;
  AudioReceiver(const AudioReceiver&) = delete;
  AudioReceiver& operator=(const AudioReceiver&) = delete;
  ~AudioReceiver() {
    if (queue_) queue_->receiver_gone.store(true, std::memory_order_release);
  }

  // The oldest chunk, without waiting.
  std::optional<AudioChunk> try_receive() {
    if (!queue_) return std::nullopt;
    detail::AudioQueue::Node* next = queue_->head->next.load(std::memory_order_acquire);
    if (next == nullptr) return std::nullopt;
    AudioChunk chunk = std::move(next->chunk);
    delete queue_->head;
    queue_->head = next;
    return chunk;
  }

  // The oldest chunk, waiting up to `limit` for one; none when none came (or the channel closed).
  std::optional<AudioChunk> receive_for(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto chunk = try_receive()) return chunk;
      if (is_closed()) return std::nullopt;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd wake{queue_->wake_fd, POLLIN, 0};
      if (::poll(&wake, 1, static_cast<int>(left.count()) + 1) > 0) {
        std::uint64_t count = 0;
        (void)!::read(queue_->wake_fd, &count, sizeof count);
      }
    }
  }

  // The sender is gone and every chunk has been taken.
  bool is_closed() const {
    if (!queue_) return true;
    if (!queue_->sender_gone.load(std::memory_order_acquire)) return false;
    return queue_->head->next.load(std::memory_order_acquire) == nullptr;
  }

 private:
  std::shared_ptr<detail::AudioQueue> queue_;
};

inline std::pair<AudioSender, AudioReceiver> make_audio_channel() {
  auto queue = std::make_shared<detail::AudioQueue>();
  return {AudioSender(queue), AudioReceiver(queue)};
}

}  // namespace bm::dictation
