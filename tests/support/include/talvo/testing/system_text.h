// The system's own words for the file failures that tests provoke, as the program's errors carry
// them (std::error_code's message): POSIX, Windows and wine each word them differently.
#pragma once

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#endif

#include <string>
#include <system_error>

namespace talvo::testing {

enum class FileFailure {
  MissingFile,    // in a folder that exists (ENOENT; ERROR_FILE_NOT_FOUND)
  MissingFolder,  // a folder on the way is missing (ENOENT; ERROR_PATH_NOT_FOUND)
  FolderAsFile,   // a folder opened as a file (EISDIR; ERROR_ACCESS_DENIED)
};

// The system's error number for the failure.
inline int system_code(FileFailure failure) {
  switch (failure) {
#ifdef _WIN32
    case FileFailure::MissingFile: return ERROR_FILE_NOT_FOUND;
    case FileFailure::MissingFolder: return ERROR_PATH_NOT_FOUND;
    case FileFailure::FolderAsFile: return ERROR_ACCESS_DENIED;
#else
    case FileFailure::MissingFile:
    case FileFailure::MissingFolder: return ENOENT;
    case FileFailure::FolderAsFile: return EISDIR;
#endif
  }
  return 0;
}

// Its message, as std::system_category() gives it.
inline std::string system_text(FileFailure failure) { return std::system_category().message(system_code(failure)); }

}  // namespace talvo::testing
