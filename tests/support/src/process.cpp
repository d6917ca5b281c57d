#include <talvo/testing/process.h>

#include <gtest/gtest.h>

#ifdef _WIN32

#include <windows.h>

#include <chrono>
#include <mutex>
#include <utility>

namespace talvo::testing {

namespace {

// The command line as CommandLineToArgvW and the C runtime split it again.
std::wstring quoted(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(2 * backslashes, L'\\');
  return out + L"\"";
}

std::wstring widened(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end())).wstring();
}

constexpr int kStartAttempts = 3;

// An inheritable handle for one standard stream: the file, or the null device.
HANDLE open_stream(const std::optional<std::filesystem::path>& file, bool for_input) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  std::wstring target = file ? file->wstring() : L"NUL";
  return CreateFileW(target.c_str(), for_input ? GENERIC_READ : GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     &inherit, for_input ? OPEN_EXISTING : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

Child Child::start(const std::filesystem::path& program, const ProcessOptions& options) {
  std::wstring command_line = quoted(program.wstring());
  for (const auto& arg : options.args) command_line += L" " + quoted(widened(arg));
  std::wstring environment;
  if (options.env) {
    for (const auto& entry : *options.env) environment += widened(entry) + L'\0';
    environment += L'\0';
  }
  HANDLE streams[3] = {open_stream(std::nullopt, true), open_stream(options.stdout_file, false),
                       open_stream(options.stderr_file, false)};
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = streams[0];
  startup.hStdOutput = streams[1];
  startup.hStdError = streams[2];
  PROCESS_INFORMATION info{};
  std::wstring working_dir = options.working_dir ? options.working_dir->wstring() : L"";
  // A console of its own (without a window) lets interrupt() press Ctrl-C for the child alone.
  const DWORD console = options.console ? CREATE_NO_WINDOW : DETACHED_PROCESS;
  BOOL started = FALSE;
  DWORD error = 0;
  // Wine fails a process's start now and then under load with ERROR_INTERNAL_ERROR (the new
  // process ended during its initialisation): that start is tried again.
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    started = CreateProcessW(program.wstring().c_str(), command_line.data(), nullptr, nullptr, TRUE,
                             CREATE_UNICODE_ENVIRONMENT | console, options.env ? environment.data() : nullptr,
                             options.working_dir ? working_dir.c_str() : nullptr, &startup, &info);
    error = GetLastError();
    if (started || error != ERROR_INTERNAL_ERROR) break;
  }
  for (HANDLE stream : streams)
    if (stream != INVALID_HANDLE_VALUE) CloseHandle(stream);
  if (!started) {
    ADD_FAILURE() << "cannot start " << program << ": error " << error;
    return Child(-1);
  }
  CloseHandle(info.hThread);
  Child child(static_cast<long>(info.dwProcessId));
  child.handle_ = info.hProcess;
  return child;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), handle_(std::exchange(other.handle_, nullptr)) {}

Child::~Child() {
  if (running()) {
    kill();
    wait();
  }
}

namespace {

// The test's own process is on the child's console while it presses Ctrl-C there, and the event
// reaches it too, possibly after it has left that console again. A handler (not the ignore flag,
// which children started later would inherit) keeps it from ending the test.
BOOL WINAPI ignore_ctrl_c(DWORD event) { return event == CTRL_C_EVENT ? TRUE : FALSE; }

constexpr auto kConsoleWait = std::chrono::seconds(30);

// A process is on one console at a time: the presses of all children take turns.
std::mutex console_turn;

}  // namespace

// What Ctrl-C typed into the child's console sends: CTRL_C_EVENT to every process on that
// console, which the C runtime turns into SIGINT. Ctrl-Break (the one event that can be sent to
// a process group from outside) would arrive as SIGBREAK instead.
void Child::interrupt() {
  if (!running()) return;
  std::lock_guard turn(console_turn);
  static const bool ignoring = SetConsoleCtrlHandler(ignore_ctrl_c, TRUE) != 0;
  (void)ignoring;
  FreeConsole();
  // A child that is still starting may not have its console yet.
  const auto deadline = std::chrono::steady_clock::now() + kConsoleWait;
  while (!AttachConsole(static_cast<DWORD>(pid_))) {
    const DWORD error = GetLastError();
    if (WaitForSingleObject(handle_, 10) == WAIT_OBJECT_0) return;  // it has ended by itself
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "cannot attach to the console of process " << pid_ << ": error " << error;
      return;
    }
  }
  if (!GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0))
    ADD_FAILURE() << "cannot send Ctrl-C to process " << pid_ << ": error " << GetLastError();
  FreeConsole();
}

bool Child::ended() const { return running() && WaitForSingleObject(handle_, 0) == WAIT_OBJECT_0; }

void Child::kill() {
  if (running()) TerminateProcess(handle_, 1);
}

int Child::wait() {
  if (!running()) return -1;
  WaitForSingleObject(handle_, INFINITE);
  DWORD status = 0;
  GetExitCodeProcess(handle_, &status);
  CloseHandle(std::exchange(handle_, nullptr));
  pid_ = -1;
  return static_cast<int>(status);
}

}  // namespace talvo::testing

#else

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <utility>

extern char** environ;

namespace talvo::testing {

namespace {

void redirect(posix_spawn_file_actions_t& actions, int fd, const std::optional<std::filesystem::path>& file) {
  const char* target = file ? file->c_str() : "/dev/null";
  posix_spawn_file_actions_addopen(&actions, fd, target, O_WRONLY | O_CREAT | O_TRUNC, 0600);
}

}  // namespace

Child Child::start(const std::filesystem::path& program, const ProcessOptions& options) {
  std::vector<std::string> args{program.string()};
  args.insert(args.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_copy = options.env.value_or(std::vector<std::string>{});
  std::vector<char*> envp;
  for (auto& entry : env_copy) envp.push_back(entry.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  redirect(actions, 1, options.stdout_file);
  redirect(actions, 2, options.stderr_file);
  if (options.working_dir) posix_spawn_file_actions_addchdir_np(&actions, options.working_dir->c_str());
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), options.env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << program << ": " << std::strerror(rc);
    return Child(-1);
  }
  return Child(pid);
}

Child::Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}

Child::~Child() {
  if (running()) {
    kill();
    wait();
  }
}

bool Child::ended() const {
  if (!running()) return false;
  // WNOWAIT leaves the child to be reaped by wait().
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
}

void Child::interrupt() {
  if (running()) ::kill(static_cast<pid_t>(pid_), SIGINT);
}

void Child::kill() {
  if (running()) ::kill(static_cast<pid_t>(pid_), SIGKILL);
}

int Child::wait() {
  if (!running()) return -1;
  int status = 0;
  while (waitpid(static_cast<pid_t>(pid_), &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace talvo::testing

#endif
