// The last words of a process that an ending signal ends: which run, in what order, and
// how the process ends after them. Each case runs in a child of its own, which tells what
// ran over a socket; the test reads that and how the child ended.
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "base/signals.h"
#include "support/harness.h"

namespace fsrv::test {

namespace {

// The child's end of the socket; written with write() alone, which a handler may call.
int said_fd = -1;

void say(const char* text) { (void)!::write(said_fd, text, std::strlen(text)); }
void say_a() { say("a"); }
void say_b() { say("b"); }
void own_handler(int) { say("[own]"); }

constexpr int term[] = {SIGTERM};

void newest_first() {
  base::take_ending_signals(term);
  const base::last_words a(say_a);
  const base::last_words b(say_b);
  ::raise(SIGTERM);
  say("[went on]");
}

void ended_hook_stays_silent() {
  base::take_ending_signals(term);
  { const base::last_words a(say_a); }
  const base::last_words b(say_b);
  ::raise(SIGTERM);
}

void ignored_signal_stays_ignored() {
  ::signal(SIGHUP, SIG_IGN);
  constexpr int both[] = {SIGHUP, SIGTERM};
  base::take_ending_signals(both);
  const base::last_words a(say_a);
  const sigset_t taken = base::taken_ending_signals();
  if (sigismember(&taken, SIGTERM) == 1) say("[TERM taken]");
  if (sigismember(&taken, SIGHUP) == 1) say("[HUP taken]");
  ::raise(SIGHUP);
  say("[went on]");
}

void displaced_handler_runs_after() {
  struct sigaction own{};
  own.sa_handler = own_handler;
  ::sigaction(SIGINT, &own, nullptr);
  constexpr int intr[] = {SIGINT};
  base::take_ending_signals(intr);
  const base::last_words a(say_a);
  ::raise(SIGINT);
  say("[went on]");
}

void taken_twice_runs_once() {
  base::take_ending_signals(term);
  base::take_ending_signals(term);
  const base::last_words a(say_a);
  ::raise(SIGTERM);
}

void held_until_the_hold_ends() {
  base::take_ending_signals(term);
  const base::last_words a(say_a);
  {
    const base::ending_signals_held held;
    ::raise(SIGTERM);
    say("[held]");
  }
  say("[went on]");
}

// As the server's accept loop does: the signal held off, read elsewhere, then acted on.
void ended_by_a_held_signal() {
  base::take_ending_signals(term);
  const base::last_words a(say_a);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, SIGTERM);
  ::sigprocmask(SIG_BLOCK, &only, nullptr);
  base::end_by_signal(SIGTERM);
}

void full_registry_takes_no_more() {
  base::take_ending_signals(term);
  std::array<std::optional<base::last_words>, base::last_words::hook_capacity + 1> hooks;
  std::size_t last = 0;
  while (last < hooks.size() && hooks[last].emplace(say_b).registered()) ++last;
  if (last < hooks.size()) say("[full]");
  if (last > 0) hooks[0].reset();
  if (hooks[last].emplace(say_a).registered()) say("[room again]");
  for (std::size_t i = 1; i < hooks.size(); ++i)
    if (i != last) hooks[i].reset();
  ::raise(SIGTERM);
}

struct ending_case {
  const char* name;
  void (*child)();
  const char* said;  // what the child said, last words and handlers, in order
  int status;        // as a shell tells it: 128 + the signal that ended the child
};

void PrintTo(const ending_case& c, std::ostream* os) { *os << c.name; }

const ending_case ending_cases[] = {
    {"NewestFirstThenTheDefaultAction", newest_first, "ba", 128 + SIGTERM},
    {"AHookThatEndedDoesNotRun", ended_hook_stays_silent, "b", 128 + SIGTERM},
    {"AnIgnoredSignalStaysIgnored", ignored_signal_stays_ignored, "[TERM taken][went on]", 0},
    {"TheHandlerThatWasThereRunsAfterThem", displaced_handler_runs_after, "a[own][went on]", 0},
    {"TakenTwiceRunsOnce", taken_twice_runs_once, "a", 128 + SIGTERM},
    {"HeldOffUntilTheHoldEnds", held_until_the_hold_ends, "[held]a", 128 + SIGTERM},
    {"EndedByAHeldSignal", ended_by_a_held_signal, "a", 128 + SIGTERM},
    {"AFullRegistryTakesNoMore", full_registry_takes_no_more, "[full][room again]a", 128 + SIGTERM},
};

class ending_signals : public testing::TestWithParam<ending_case> {};

TEST_P(ending_signals, RunTheLastWordsAndEndAsTheSignalWould) {
  const ending_case& c = GetParam();
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  unique_fd ours(pair[0]);
  unique_fd theirs(pair[1]);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ours.reset();
    said_fd = theirs.get();
    c.child();
    ::_exit(0);
  }
  theirs.reset();
  EXPECT_EQ(recv_until_close(ours.get()), c.said);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status), c.status);
}

INSTANTIATE_TEST_SUITE_P(Signals, ending_signals, testing::ValuesIn(ending_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

}  // namespace fsrv::test
