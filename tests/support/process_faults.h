#pragma once

// Looking into and tampering with a process the test starts: what its memory holds, and
// a system call that fails in it whatever it is asked.

#include <sys/types.h>

#include <optional>
#include <string_view>

namespace fsrv::test {

// Whether any readable and writable mapping of process pid holds needle, read from
// outside through /proc. nullopt when this test may not read that memory (it needs ptrace
// rights over the process).
std::optional<bool> memory_holds(pid_t pid, std::string_view needle);

// From now on, in this process and what it runs (exec included), the system call number
// nr fails with error, as a file system that refuses it would have it fail: a seccomp
// filter, which cannot be taken back. false when none could be set.
bool fail_system_call(long nr, int error);

}  // namespace fsrv::test
