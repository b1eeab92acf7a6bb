// A real terminal for tests: a tmux server of its own (a private socket, so
// tests running side by side never meet) with one session that runs a shell
// command on a terminal of the given size. The server, and everything that
// runs in it, goes with the value, also when a test fails.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace testsupport {

class TmuxSession {
 public:
  TmuxSession(int width, int height, const std::string& command);
  ~TmuxSession();
  TmuxSession(const TmuxSession&) = delete;
  TmuxSession& operator=(const TmuxSession&) = delete;

  bool started() const { return started_; }
  // What tmux said when the session did not start.
  const std::string& error() const { return error_; }
  // The session's name, for "-t".
  const std::string& name() const { return name_; }

  // Runs tmux with the arguments against this session's server.
  CommandResult tmux(std::vector<std::string> arguments) const;
  // A format such as "#{pane_tty}" expanded for the session, without the
  // final newline.
  std::string display(const std::string& format) const;

  // The screen's rows, trailing blanks removed by tmux.
  std::vector<std::string> rows() const;
  // The rows, each in brackets on a line of its own, for failure messages.
  std::string screenText() const;
  bool cursorVisible() const;

  // Polls until `done` holds, within a generous bound; false when it never did.
  bool waitFor(const std::function<bool(const TmuxSession&)>& done) const;

 private:
  std::string name_;
  bool started_ = false;
  std::string error_;
};

}  // namespace testsupport
