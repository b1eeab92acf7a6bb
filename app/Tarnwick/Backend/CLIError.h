// The failure the application shows for an operation that failed: which
// operation (a short command phrase), what the user reads, and the exit code
// a command-line mode ends with.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

struct CLIError : std::exception {
  std::string id;  // a new UUID for every error
  std::string command;
  std::string message;
  std::int32_t exitCode = -1;

  CLIError(std::string command, std::string message, std::int32_t exitCode = -1);

  // `command`, the message "<command>: <the error's text form>", exit code -1.
  static CLIError wrap(const std::string& command, const std::exception_ptr& error);

  // What the user reads: the message.
  const std::string& localizedDescription() const { return message; }
  const char* what() const noexcept override { return message.c_str(); }
};
