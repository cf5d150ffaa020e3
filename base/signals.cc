#include "base/signals.h"

#include <unistd.h>

#include <atomic>
#include <climits>

namespace fsrv::base {

namespace {

// The registry is read by the signal handler: fixed in size, lock-free atomics only.
// A slot is free (no hook), reserved while it is being filled (a hook that does nothing),
// or holds its hook and the order it was registered in (1 and up, never given twice).
struct hook_slot {
  std::atomic<last_words::hook> hook{nullptr};
  std::atomic<unsigned> order{0};
};

// Constant-initialized, so ready for last words registered before main.
constinit hook_slot hooks[last_words::hook_capacity];
constinit std::atomic<unsigned> registrations{0};
static_assert(std::atomic<last_words::hook>::is_always_lock_free);
static_assert(std::atomic<unsigned>::is_always_lock_free);

void reserved() {}

// The newest first: each round runs the hook registered last before the one that ran.
void run_last_words() {
  unsigned before = UINT_MAX;
  for (int round = 0; round < last_words::hook_capacity; ++round) {
    last_words::hook next = nullptr;
    unsigned next_order = 0;
    for (hook_slot& slot : hooks) {
      const last_words::hook h = slot.hook.load();
      const unsigned order = slot.order.load();
      if (h != nullptr && order < before && order > next_order) {
        next = h;
        next_order = order;
      }
    }
    if (next == nullptr) return;
    next();
    before = next_order;
  }
}

// What each ending signal did before it was taken, and which were taken. Written only
// by take_ending_signals, before the handler is put on the signal; any_taken says the
// set is ready to be read.
struct sigaction displaced[NSIG];
sigset_t taken;
constinit std::atomic<bool> any_taken{false};

// The action that was there before comes back: a raised signal goes to it.
void give_back(int sig) { ::sigaction(sig, &displaced[sig], nullptr); }

// Held while the handler runs, the signal raised again is delivered as it returns: the
// process ends as it would have, or the handler that was there before runs.
void on_ending_signal(int sig) {
  run_last_words();
  give_back(sig);
  ::raise(sig);
}

}  // namespace

void take_ending_signals(std::span<const int> signals) {
  if (!any_taken.load()) sigemptyset(&taken);
  sigset_t adding = taken;
  for (const int sig : signals) sigaddset(&adding, sig);
  struct sigaction action{};
  action.sa_handler = on_ending_signal;
  action.sa_mask = adding;  // one ending signal's last words at a time
  for (const int sig : signals) {
    struct sigaction before{};
    if (sig <= 0 || sig >= NSIG || ::sigaction(sig, nullptr, &before) != 0) continue;
    // The one place where an ignored signal is kept ignored.
    if (before.sa_handler == SIG_IGN || before.sa_handler == on_ending_signal) continue;
    displaced[sig] = before;
    if (::sigaction(sig, &action, nullptr) == 0) sigaddset(&taken, sig);
  }
  any_taken.store(true);
}

sigset_t taken_ending_signals() {
  sigset_t set;
  if (any_taken.load()) set = taken;
  else sigemptyset(&set);
  return set;
}

last_words::last_words(hook h) noexcept {
  for (int i = 0; i < hook_capacity; ++i) {
    hook_slot& slot = hooks[i];
    hook expected = nullptr;
    if (!slot.hook.compare_exchange_strong(expected, reserved)) continue;
    slot.order.store(registrations.fetch_add(1) + 1);
    slot.hook.store(h);
    slot_ = i;
    return;
  }
}

last_words::~last_words() {
  if (slot_ >= 0) hooks[slot_].hook.store(nullptr);
}

ending_signals_held::ending_signals_held() noexcept {
  if (!any_taken.load()) return;
  held_ = ::pthread_sigmask(SIG_BLOCK, &taken, &saved_) == 0;
}

ending_signals_held::~ending_signals_held() {
  if (held_) ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}

void end_by_signal(int sig) {
  run_last_words();
  if (any_taken.load() && sigismember(&taken, sig) == 1) give_back(sig);
  else ::signal(sig, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(sig);
  // Reached only where the action given back does not end the process.
  ::_exit(128 + sig);
}

}  // namespace fsrv::base
