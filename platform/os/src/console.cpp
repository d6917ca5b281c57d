#include <talvo/os/console.h>

#ifdef _WIN32
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>

#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif
#endif

namespace talvo::os {

#ifdef _WIN32

namespace {

// A console left in its legacy mode prints the escape codes as text; a handle that is a file or
// a pipe has no mode and keeps the codes as bytes.
void enable_escape_codes(DWORD which) {
  HANDLE handle = GetStdHandle(which);
  DWORD mode = 0;
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE || !GetConsoleMode(handle, &mode)) return;
  SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}

}  // namespace

void prepare_console() {
  // The program's output is exact bytes, as on every other system: the C runtime's text mode
  // would turn each line feed into CR LF.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  // The log lines are UTF-8; the console's default code page is the OEM one.
  SetConsoleOutputCP(CP_UTF8);
  enable_escape_codes(STD_OUTPUT_HANDLE);
  enable_escape_codes(STD_ERROR_HANDLE);
}

#else

void prepare_console() {}

#endif

}  // namespace talvo::os
