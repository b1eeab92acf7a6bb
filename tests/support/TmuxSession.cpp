/*
 * Runs a shell command in a detached tmux session and lets tests read its screen. Each query
 * starts a tmux client through tmux() and asks the server afresh, so waitFor sees changes simply
 * by calling its condition again.
 */
#include "TmuxSession.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <thread>

namespace testsupport {

namespace {

std::string uniqueName() {
  // The process id separates programs running side by side, the counter sessions within one:
  // narvo-4711-0, then narvo-4711-1.
  static std::atomic<int> next{0};
  return "narvo-" + std::to_string(::getpid()) + "-" + std::to_string(next++);
}

}  // namespace

TmuxSession::TmuxSession(int width, int height, const std::string& command) : name_(uniqueName()) {
  const auto result = tmux(
      {"new-session", "-d", "-x", std::to_string(width), "-y", std::to_string(height), "-s", name_, command});
  // A failed start does not throw, so callers check started() before using the session.
  started_ = result.exitStatus == 0;
  if (!started_) error_ = result.standardError;
}

TmuxSession::~TmuxSession() {
  tmux({"kill-server"});
}

CommandResult TmuxSession::tmux(std::vector<std::string> arguments) const {
  // These options must precede the subcommand; /dev/null as configuration keeps the user's own
  // settings out.
  arguments.insert(arguments.begin(), {"tmux", "-L", name_, "-f", "/dev/null"});
  return runCommand(arguments);
}

std::string TmuxSession::display(const std::string& format) const {
  std::string text = tmux({"display-message", "-p", "-t", name_, format}).standardOutput;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::vector<std::string> TmuxSession::rows() const {
  std::vector<std::string> lines;
  std::istringstream text(tmux({"capture-pane", "-p", "-t", name_}).standardOutput);
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  return lines;
}

std::string TmuxSession::screenText() const {
  std::string all;
  for (const auto& row : rows()) all += "[" + row + "]\n";
  return all;
}

bool TmuxSession::cursorVisible() const {
  return display("#{cursor_flag}") == "1";
}

bool TmuxSession::waitFor(const std::function<bool(const TmuxSession&)>& done) const {
  using namespace std::chrono_literals;
  // What a screen waits for may be a whole container run: on a loaded
  // machine that alone has taken over 20 s.
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done(*this)) return true;
    std::this_thread::sleep_for(50ms);
  }
  // One last check catches a condition that came true during the final sleep.
  return done(*this);
}

}  // namespace testsupport
