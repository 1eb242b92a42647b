#pragma once
// The program's console: its arguments, its standard streams and the interrupt.
//
// The interrupt (Ctrl+C; on POSIX also SIGTERM) is caught only by the commands that
// hold the service's core and must disconnect cleanly; the first one raises a flag
// that their polling sees, a second one ends the program at once (closing the
// connection, which makes the service stop the core all the same).
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace vesk::veskctl {

// The command-line arguments after the program name, as UTF-8.
std::vector<std::string> arguments(int argc, char** argv);

// Binary standard streams (no line-end translation). Windows: text for a console is
// written as UTF-16, so the console's code page is never changed.
void prepareStreams();

// Whether standard output / standard error is a terminal (a console on Windows).
bool outputIsTerminal();
bool errorIsTerminal();

// Writes all of `bytes` to standard output or standard error, at once.
void writeOut(std::string_view bytes);
void writeErr(std::string_view bytes);

// The width of the terminal on standard output in columns; 0 when it cannot be told.
std::size_t terminalColumns();

// What takes a line of `width` columns, drawn after a carriage return, off the
// screen and leaves the cursor at the start of that line.
std::string eraseLine(std::size_t width);

// Reads what has arrived on standard input, up to `size` bytes, into `buffer`;
// `got` is 0 at the end of the input.
Error readInput(char* buffer, std::size_t size, std::size_t& got);

// Starts catching the interrupt.
void catchInterrupt();
// Whether an interrupt has been caught.
bool interrupted();
// From now on a change of the terminal's size ends a pause early (POSIX: SIGWINCH;
// Windows has no such signal, and the width is read anew at each poll).
void followResizes();
// Waits for `limit`, until an interrupt is caught or until the terminal's size
// changes, whichever is first; returns interrupted().
bool pause(std::chrono::milliseconds limit);

}  // namespace vesk::veskctl
