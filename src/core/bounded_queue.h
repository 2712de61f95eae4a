// A bounded first-in first-out hand-over from any number of threads to one
// worker: offering never blocks (a full queue refuses), taking waits. The worker
// marks itself busy between take() calls, so idle() means nothing waits and
// nothing is being handled. Thread-safe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace veko {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}

  bool offer(T item) {
    std::lock_guard lock(mu_);
    if (items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
    cv_.notify_one();
    return true;
  }

  // For the one worker: ends its previous item and waits for the next.
  T take() {
    std::unique_lock lock(mu_);
    busy_ = false;
    cv_.wait(lock, [&] { return !items_.empty(); });
    busy_ = true;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  bool idle() {
    std::lock_guard lock(mu_);
    return items_.empty() && !busy_;
  }

 private:
  const std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool busy_ = false;
};

// A queue with its one worker thread, which hands every item to `handle` for
// the life of the process; the worker holds its own share, so the queue
// outlives the caller's statics at exit.
template <class T, class F>
std::shared_ptr<BoundedQueue<T>> start_worker_queue(std::size_t capacity, F handle) {
  auto queue = std::make_shared<BoundedQueue<T>>(capacity);
  std::thread([queue, handle] {
    while (true) handle(queue->take());
  }).detach();
  return queue;
}

}  // namespace veko
