// SPDX-License-Identifier: MIT
// The processes bench_x11 starts (through the tests' tests/support/Process.h)
// and what it reads of them in /proc. Every child dies with us and is ended
// by its pid; the program and the tools are bounded by `timeout` as well.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchSupport.h"

namespace bench::x11 {

// Any failure ends the run; main reports it.
[[noreturn]] inline void Fail(const std::string& why) {
    throw std::runtime_error(why);
}

// Starts argv with stdout and stderr into `log` (appended). `fd3`, when given,
// becomes the child's descriptor 3. The child gets SIGTERM when we end.
pid_t Spawn(std::vector<std::string> args, const std::string& log, int fd3 = -1);

// Waits for the child to end, at most `limit`. True when it ended.
bool WaitExit(pid_t pid, Clock::duration limit, int* status = nullptr);

// Ends a child we started: SIGTERM, then SIGKILL if it lingers.
void End(pid_t pid);

// Runs a tool to its end, at most `limit`; its exit status or -1.
int RunTool(std::vector<std::string> args, const std::string& log, Clock::duration limit = std::chrono::seconds(20));

// The child of `parent` (the program under `timeout`), waiting for it briefly.
pid_t ChildOf(pid_t parent);

// How long the threads of a process have stood ready to run while another
// process had the processor, in ms (the second field of their schedstat).
double RunQueueWaitMs(pid_t pid);

// VmRSS or VmHWM of a process, in MB.
double MemoryMb(pid_t pid, const char* field);

// True when the process has the given character device open.
bool HasOpen(pid_t pid, dev_t rdev);

} // namespace bench::x11
