// The console the daemon's log lines go to.
#pragma once

namespace talvo::os {

// Makes the console show UTF-8 text and the colour escape codes of the log lines as such. Where
// the terminal takes both already, or standard output is no console, nothing changes.
void prepare_console();

}  // namespace talvo::os
