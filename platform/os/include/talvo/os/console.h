// The console the daemon's log lines go to.
#pragma once

namespace talvo::os {

// Makes the console show UTF-8 text and the colour escape codes of the log lines as such, and
// has standard output and error written byte for byte (no CR before each line feed). Where the
// terminal takes all this already, or standard output is no console, nothing changes.
void prepare_console();

}  // namespace talvo::os
