// Runs a command and writes what it cost to a report file, one line:
// "WALL_SECONDS CPU_SECONDS PEAK_RSS_KIB EXIT_STATUS". CPU is user + system time of the
// command and of the children it waited for; the peak is the largest of them.
//   bench_rusage REPORT COMMAND [ARGS...]   exits with the command's status
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

volatile std::sig_atomic_t child_pid = -1;

// Being stopped stops the command too, so that stopping this process by its PID leaves
// nothing behind.
void forward_signal(int sig) {
  if (child_pid > 0) ::kill(static_cast<pid_t>(child_pid), sig);
}

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

int exit_status(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// The command may have a socket as standard input and output (run from an inetd-like
// listener): this side lets go of them, so only the command holds the connection.
void release_standard_streams() {
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return;
  ::dup2(null_fd, STDIN_FILENO);
  ::dup2(null_fd, STDOUT_FILENO);
  ::close(null_fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_rusage REPORT COMMAND [ARGS...]\n");
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) {
    std::fprintf(stderr, "bench_rusage: fork: %s\n", std::strerror(errno));
    return 1;
  }
  if (pid == 0) {
    ::execvp(argv[2], argv + 2);
    std::fprintf(stderr, "bench_rusage: %s: %s\n", argv[2], std::strerror(errno));
    ::_exit(127);
  }
  child_pid = pid;
  std::signal(SIGTERM, forward_signal);
  std::signal(SIGINT, forward_signal);
  release_standard_streams();
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) {
      std::fprintf(stderr, "bench_rusage: wait4: %s\n", std::strerror(errno));
      return 1;
    }
  }
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
  std::FILE* report = std::fopen(argv[1], "w");
  if (!report) {
    std::fprintf(stderr, "bench_rusage: %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  std::fprintf(report, "%.6f %.6f %ld %d\n", wall.count(), seconds(usage.ru_utime) + seconds(usage.ru_stime),
               usage.ru_maxrss, exit_status(status));
  std::fclose(report);
  return exit_status(status);
}
