#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <thread>

// A helper thread that moves a reader through a file while the thread that starts it
// works on the same file (sends it, writes it): the reader never goes past a limit that
// the other thread moves on (so much ahead of what has been sent, or up to what has been
// written), and the other thread waits for the reader only where it needs what the
// reader has done. Fixed memory: the reader's own, whatever the file size.
//
// The two threads meet through atomics, which wait in the kernel only when one has
// caught up with the other: on a virtual machine every wake-up of a sleeping thread is
// costly, and a lock taken for every block kept them in step, one waiting for the other.
namespace fsrv::base {

// How far a reader has come: reached, how far its work is done (the bytes it has
// cleared, or digested); read_to, how far it has read (which the limit holds back); end,
// 0 while it goes on, else the reader's own code of how it ended, with an errno.
struct reader_report {
  std::uint64_t reached = 0;
  std::uint64_t read_to = 0;
  int end = 0;
  int error = 0;
};

// One step of a reader: at most one block, read and worked on, never past limit.
using reader_step = std::function<reader_report(std::uint64_t limit)>;

class read_ahead {
 public:
  read_ahead() = default;
  read_ahead(const read_ahead&) = delete;
  read_ahead& operator=(const read_ahead&) = delete;
  // Stops the thread at its next step and joins it: whatever its step uses must outlive
  // this object (declare it before).
  ~read_ahead() = default;

  // Hands the reader to a thread of its own from now on: so_far is how far it has come,
  // limit how far it may read. The thread starts with every signal blocked (a thread
  // takes the mask of the one that starts it), so that signals stay with the starting
  // thread, whose handlers expect them. false when no thread could be had (a limit on
  // threads or on memory): the reader is still the caller's, to move inline.
  bool start(reader_step step, reader_report so_far, std::uint64_t limit);
  bool running() const { return thread_.joinable(); }

  // The reader may read up to limit now (limits only grow).
  void allow(std::uint64_t limit);
  // Waits until the reader has reached at_least, or has ended; its report then.
  reader_report wait_until(std::uint64_t at_least);

 private:
  void poke();
  void run(const std::stop_token& stop);

  reader_step step_;
  // What the helper thread tells the starter, and the starter the helper.
  std::atomic<std::uint64_t> reached_{0};
  std::atomic<std::uint64_t> read_to_{0};
  std::atomic<int> end_{0};
  std::atomic<int> error_{0};
  std::atomic<std::uint32_t> steps_{0};  // counts the helper's steps, to wait on
  std::atomic<std::uint64_t> limit_{0};
  std::atomic<std::uint32_t> pokes_{0};  // counts the starter's news, to wait on
  std::jthread thread_;
};

}  // namespace fsrv::base
