// talvo-clientd: the process entry.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)) {
    std::puts("talvo-clientd 0.4.0");
    return 0;
  }
  std::fputs("talvo-clientd: only --version is available in this build\n", stderr);
  return 2;
}
