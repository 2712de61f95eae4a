#include "web/http/workers.h"

#include <pthread.h>

#include <array>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace veko::web {
namespace {

// Set on connection workers only.
thread_local bool on_worker = false;

struct KeptConnection {
  std::optional<db::PooledConnection> connection;
  std::uint64_t epoch = 0;
};
thread_local KeptConnection kept;

struct Job {
  Fd socket;
  SocketAddress peer;
  SlotGuard place;
  std::shared_ptr<ConnectionService> service;
};

// Every waiting job holds a place, so a ring of one entry per place never fills;
// nothing is allocated per connection.
class Workers {
 public:
  Workers() {
    for (std::uint64_t i = 0; i < kConnectionSlots; ++i) {
      try {
        std::thread([this] { run(); }).detach();
        running_.fetch_add(1);
      } catch (const std::system_error& e) {
        std::fprintf(stderr, "連線工作執行緒無法啟動：%s\n", e.what());
        break;
      }
    }
  }

  void push(Job job) {
    {
      std::lock_guard lock(mu_);
      if (count_ == ring_.size() || running_.load() == 0) return;  // dropping it closes the socket
      ring_[(head_ + count_) % ring_.size()].emplace(std::move(job));
      ++count_;
    }
    ready_.notify_one();
  }

  std::size_t running() const { return running_.load(); }

 private:
  void run() {
    pthread_setname_np(pthread_self(), "http-conn");
    on_worker = true;
    for (;;) {
      std::optional<Job> job;
      {
        std::unique_lock lock(mu_);
        ready_.wait(lock, [&] { return count_ > 0; });
        job.emplace(std::move(*ring_[head_]));
        ring_[head_].reset();
        head_ = (head_ + 1) % ring_.size();
        --count_;
      }
      try {
        job->service->serve(std::move(job->socket), job->peer, job->place);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "連線處理發生未預期的錯誤：%s\n", e.what());
      } catch (...) {
        std::fprintf(stderr, "連線處理發生未預期的錯誤\n");
      }
    }
  }

  std::mutex mu_;
  std::condition_variable ready_;
  std::array<std::optional<Job>, kConnectionSlots> ring_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::atomic<std::size_t> running_{0};
};

// Never destroyed: the detached workers still wait on its condition variable while
// the process exits, and destroying a waited-on condition variable blocks forever.
class NeverDestroyed {
 public:
  NeverDestroyed() { std::construct_at(&workers_); }
  ~NeverDestroyed() {}
  Workers& get() { return workers_; }

 private:
  union {
    Workers workers_;
  };
};

std::atomic<Workers*> started{nullptr};

Workers& workers() {
  static NeverDestroyed w;
  started.store(&w.get(), std::memory_order_release);
  return w.get();
}

}  // namespace

void hand_to_worker(Fd socket, const SocketAddress& peer, SlotGuard place,
                    std::shared_ptr<ConnectionService> service) {
  workers().push(Job{std::move(socket), peer, std::move(place), std::move(service)});
}

Result<db::PooledConnection> request_connection(const std::string& database_path) {
  if (kept.connection) {
    std::optional<db::PooledConnection> mine(std::move(kept.connection));
    kept.connection.reset();
    if (mine->path() == database_path && kept.epoch == db::pool_forget_epoch() && mine->get().is_autocommit())
      return std::move(*mine);
    // Closed, not given back: the pool may hold the path again by now, and this
    // connection may read a file that was replaced since.
    (void)mine->take();
  }
  kept.epoch = db::pool_forget_epoch();
  return db::checkout_connection(database_path);
}

void finish_request_connection(db::PooledConnection connection) {
  if (!on_worker || !connection.get().is_autocommit()) return;
  kept.connection.emplace(std::move(connection));
}

std::size_t connection_workers_running() {
  const Workers* w = started.load(std::memory_order_acquire);
  return w ? w->running() : 0;
}

}  // namespace veko::web
