// talvo-clientd: the process entry.
//
// Builds the runtime, runs the main body on it, and turns the outcome into the exit status:
// 0 on success, 1 with "Error: " and the error's chain on standard error, 2 for a refused
// command line, 101 when the runtime cannot be built.
#include "main/app.h"
#include "base/runtime.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdio>
#include <exception>
#include <string>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

constexpr int kFailureStatus = 1;
constexpr int kRuntimeStatus = 101;

// Policy runs allocate and free a few blocks of 64 KiB each time (the interpreter's stacks and a
// memory's first page). With glibc's default trim threshold of 128 KiB, freeing them shrinks the
// heap after every run and the next run grows it again: a system call and a TLB shootdown on
// every processor each time, which made up four fifths of a small policy's run. Keeping up to
// 64 MiB of freed heap avoids that. A setting of the whole process, so it is made here.
void keep_freed_heap() {
#if defined(__GLIBC__)
  constexpr int kTrimThresholdBytes = 64 * 1024 * 1024;
  (void)mallopt(M_TRIM_THRESHOLD, kTrimThresholdBytes);
#endif
}

void write_stderr(const std::string& text) {
  // Nothing can be done about a failure to report a failure.
  (void)std::fwrite(text.data(), 1, text.size(), stderr);
  (void)std::fflush(stderr);
}

}  // namespace

int main(int argc, char** argv) {
  using talvo::clientd::Runtime;
  keep_freed_heap();
  auto runtime = Runtime::build();
  if (!runtime) {
    write_stderr("Failed building the Runtime: " + runtime.error() + "\n");
    return kRuntimeStatus;
  }

  talvo::Result<int> outcome = 0;
  try {
    auto done = boost::asio::co_spawn((*runtime)->io(), talvo::clientd::async_main(**runtime, argc, argv),
                                      boost::asio::use_future);
    outcome = done.get();
  } catch (const std::exception& e) {
    outcome = talvo::fail(e.what());
  }
  (*runtime)->shutdown();
  std::fflush(stdout);

  if (!outcome) {
    write_stderr("Error: " + outcome.error().multi_line() + "\n");
    return kFailureStatus;
  }
  return *outcome;
}
