#include "base/read_ahead.h"

#include <pthread.h>

#include <csignal>
#include <system_error>
#include <utility>

namespace fsrv::base {

bool read_ahead::start(reader_step step, reader_report so_far, std::uint64_t limit) {
  if (running()) return true;
  step_ = std::move(step);
  reached_.store(so_far.reached);
  read_to_.store(so_far.read_to);
  end_.store(so_far.end);
  error_.store(so_far.error);
  limit_.store(limit);
  sigset_t all;
  sigset_t before;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  // std::jthread tells of a thread it could not start only by throwing; that is no
  // failure of the caller's work, which goes on inline, so it is caught right here.
  try {
    thread_ = std::jthread([this](const std::stop_token& stop) { run(stop); });
  } catch (const std::system_error&) {
    // thread_ stays empty.
  }
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return running();
}

void read_ahead::allow(std::uint64_t limit) {
  if (!running()) return;
  limit_.store(limit, std::memory_order_release);
  poke();
}

reader_report read_ahead::wait_until(std::uint64_t at_least) {
  for (;;) {
    const std::uint32_t seen = steps_.load(std::memory_order_acquire);
    const reader_report r{reached_.load(std::memory_order_acquire),
                          read_to_.load(std::memory_order_acquire),
                          end_.load(std::memory_order_acquire),
                          error_.load(std::memory_order_acquire)};
    if (r.reached >= at_least || r.end != 0 || !running()) return r;
    steps_.wait(seen, std::memory_order_acquire);
  }
}

void read_ahead::poke() {
  pokes_.fetch_add(1, std::memory_order_release);
  pokes_.notify_one();
}

// The helper thread's loop: the reader is its own from its start.
void read_ahead::run(const std::stop_token& stop) {
  const std::stop_callback wake(stop, [this] { poke(); });
  for (;;) {
    const std::uint32_t seen = pokes_.load(std::memory_order_acquire);
    if (stop.stop_requested()) return;
    const std::uint64_t limit = limit_.load(std::memory_order_acquire);
    if (read_to_.load(std::memory_order_relaxed) >= limit) {
      pokes_.wait(seen, std::memory_order_acquire);
      continue;
    }
    const reader_report r = step_(limit);
    reached_.store(r.reached, std::memory_order_release);
    read_to_.store(r.read_to, std::memory_order_release);
    error_.store(r.error, std::memory_order_release);
    end_.store(r.end, std::memory_order_release);
    steps_.fetch_add(1, std::memory_order_release);
    steps_.notify_one();
    if (r.end != 0) return;
  }
}

}  // namespace fsrv::base
