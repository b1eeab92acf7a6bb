// How every command-line mode talks and ends: whole lines on standard
// output, standard-error texts written whole in one write, the failure and
// usage conventions, and the end of the process from whichever thread the
// mode's work runs on.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace Modes {

// The text and a line feed on standard output, flushed at once so that
// lines keep their order with output written straight to the descriptor.
void printLine(std::string_view text);

// The bytes on standard output in one write (as many as the descriptor
// needs), no line feed added.
void writeStandardOutput(std::string_view text);

// The whole text on standard error in one write.
void writeStandardError(std::string_view text);

// Ends the process with the status. Standard output is flushed first; no
// destructor runs, since other threads may still be using what they own.
[[noreturn]] void exitProcess(int status);

// The error text of the modes: a CLIError's message, else the error's text
// form.
std::string errorText(const std::exception_ptr& error);

// The run and compose modes' text: a CLIError's message, else the error's
// localised description where it has one (the compose engine's errors),
// else its text form.
std::string localizedErrorText(const std::exception_ptr& error);

// "<words> failed: <text>" and a line feed on standard error, then status 1.
[[noreturn]] void failWith(std::string_view words, std::string_view text);
[[noreturn]] void fail(std::string_view words, const std::exception_ptr& error);

// The usage text and a line feed on standard error, then status 2.
[[noreturn]] void usageError(std::string_view usage);

}  // namespace Modes
