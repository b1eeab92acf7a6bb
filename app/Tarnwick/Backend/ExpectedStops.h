// The container stops the application itself asked for, so that a stop the
// platform reports can be told apart from one that happened by itself.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>

class ExpectedStops final {
 public:
  // How long after the request a confirmed stop still counts as asked for.
  static constexpr std::chrono::seconds window{120};

  static ExpectedStops& shared();

  // Records that the container's stop is being asked for now. Done before
  // the request is sent, so a quick stop still finds its stamp.
  void stamp(const std::string& id);
  void stamp(const std::string& id, std::chrono::system_clock::time_point at);
  // Removes the container's stamp; true when there was one younger than the
  // window at `now`.
  bool consume(const std::string& id);
  bool consume(const std::string& id, std::chrono::system_clock::time_point now);
  // The container's stamp, if any, without consuming it.
  std::optional<std::chrono::system_clock::time_point> stampOf(const std::string& id) const;

 private:
  mutable std::mutex lock_;
  std::map<std::string, std::chrono::system_clock::time_point> stamps_;
};
