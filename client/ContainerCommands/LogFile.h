// Reading a log file that a service handed over as an open descriptor: the
// whole of it, its last lines, or what is appended to it from now on. Lines
// are cut at every newline character, empty ones left out (LogText.h).
#pragma once

#include <cstdint>

namespace ContainerCommands {

// From the descriptor's position to the end, without newline characters at
// either end, and one line feed. Nothing at all for no data, and then false.
// VantrelError internalError when the text is not UTF-8.
bool printWholeLog(int fd);
// The last `count` non-empty lines (none for 0 or less), read backwards in
// blocks of 1024 bytes; a block that cuts a character keeps the lines found
// before it.
void printLastLines(int fd, std::int64_t count);
// Every line from the descriptor's position on (where the printing above
// stopped), then each one appended, until the descriptor can no longer be
// positioned. Each read is split on its own, as the data came; a
// read that is not UTF-8 is dropped. Standard output is unbuffered from here.
void followLog(int fd);
// SIGINT and SIGTERM end the process with status 0: following is ended by
// interrupting it.
void endQuietlyOnInterrupt();

}  // namespace ContainerCommands
