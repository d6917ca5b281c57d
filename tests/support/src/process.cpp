#include <talvo/testing/process.h>

#include <gtest/gtest.h>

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
