// Child processes for tests that run a real program: started with arguments, an environment and
// files for its standard output and error, then awaited or killed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace talvo::testing {

struct ProcessOptions {
  std::vector<std::string> args;                     // after the program itself
  std::optional<std::vector<std::string>> env;       // "NAME=value"; nothing keeps the test's own
  std::optional<std::filesystem::path> working_dir;  // nothing keeps the test's own
  std::optional<std::filesystem::path> stdout_file;  // nothing discards the output
  std::optional<std::filesystem::path> stderr_file;
  // On Windows, a console of the child's own, through which interrupt() presses Ctrl-C. A child
  // that is only ever killed can do without: it then starts faster (wine runs a console host
  // process for each console).
  bool console = true;
};

// A started child. Destroying a child that still runs kills it and waits for it.
class Child {
 public:
  // Starts `program`; fails the calling test (and gives a child that is not running) when it
  // cannot be started.
  static Child start(const std::filesystem::path& program, const ProcessOptions& options);

  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  ~Child();

  bool running() const { return pid_ > 0; }
  // The process id while the child runs (-1 once it was awaited).
  long pid() const { return pid_; }
  // Whether the child has ended, without waiting for it (wait() then gives its status at once).
  bool ended() const;
  // Asks the child to stop as Ctrl-C does (SIGINT on POSIX, the console's CTRL_C_EVENT on Windows).
  void interrupt();
  // Ends the child at once, without a chance to clean up (SIGKILL on POSIX, TerminateProcess).
  void kill();
  // Waits for the end; gives the exit status, or -1 when the child ended by a signal.
  int wait();

 private:
  explicit Child(long pid) : pid_(pid) {}
  long pid_ = -1;
#ifdef _WIN32
  void* handle_ = nullptr;  // the process's handle
#endif
};

}  // namespace talvo::testing
