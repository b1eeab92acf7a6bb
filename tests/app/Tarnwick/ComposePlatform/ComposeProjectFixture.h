// A private platform with the test image in a registry on 127.0.0.1, the
// plans of small compose projects that run that image, and a recorder of
// what the compose operations report.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "FacadePlatform.h"
#include "Services/ContainerAPIService/Client/ContainerClient.h"
#include "Tarnwick/Backend/ContainerService.h"
#include "Tarnwick/Compose/ComposeParser.h"
#include "Tarnwick/Compose/ComposeRuntime.h"
#include "Tarnwick/FileSystem/ContainerExec.h"

namespace composeplatform {

// Step events as "<label> <false|true>", step lines and printed log lines,
// from any thread.
class Recorder {
 public:
  Compose::Progress progress() {
    return [this](const Compose::StepKind& step, bool done) {
      std::lock_guard lock(mutex_);
      events_.push_back(step.label() + (done ? " true" : " false"));
    };
  }
  Compose::Diagnostic diagnostic() {
    return [this](const std::string& line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
    };
  }
  Compose::Output output() {
    return [this](const std::string& text) {
      std::lock_guard lock(mutex_);
      printed_.push_back(text);
    };
  }

  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::vector<std::string> printed() const {
    std::lock_guard lock(mutex_);
    return printed_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
    lines_.clear();
    printed_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
  std::vector<std::string> lines_;
  std::vector<std::string> printed_;
};

// The events a step gives when it begins and succeeds.
inline std::vector<std::string> stepEvents(const std::string& label) {
  return {label + " false", label + " true"};
}

inline bool contains(const std::vector<std::string>& texts, const std::string& text) {
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// The index of the first text that begins with `prefix`; the size when none.
inline std::size_t indexOfPrefix(const std::vector<std::string>& texts, const std::string& prefix) {
  return static_cast<std::size_t>(
      std::find_if(texts.begin(), texts.end(),
                   [&](const std::string& text) { return text.starts_with(prefix); }) -
      texts.begin());
}

class ComposeProject : public facadetest::FacadePlatform {
 protected:
  void SetUp() override {
    FacadePlatform::SetUp();
    if (IsSkipped()) return;
    push("narvo/busybox:v1");
    start();
    image_ = reference("narvo/busybox:v1");
  }

  void TearDown() override {
    if (!IsSkipped()) testsupport::deleteEveryContainer();
    FacadePlatform::TearDown();
  }

  // The compose text's plan, with "${IMAGE}" the test image.
  Compose::Plan plan(const std::string& text, const std::string& project) const {
    return Compose::parse(text, project, directory_.path().string(), {{"IMAGE", image_}});
  }

  static std::optional<Tarnwick::ContainerRecord> container(const std::string& id) {
    for (auto& record : ContainerService::listContainers()) {
      if (record.id == id) return record;
    }
    return std::nullopt;
  }
  static bool running(const std::string& id) {
    const auto record = container(id);
    return record && record->state() == Tarnwick::ContainerState::running;
  }
  static std::vector<std::string> networkNames() {
    std::vector<std::string> names;
    for (const auto& network : ContainerService::listNetworks()) names.push_back(network.name);
    return names;
  }
  static std::vector<std::string> volumeNames() {
    std::vector<std::string> names;
    for (const auto& volume : ContainerService::listVolumes()) names.push_back(volume.name);
    return names;
  }

  // What the command prints in the container; empty when it fails.
  static std::string outputOf(const std::string& id, const std::vector<std::string>& argv) {
    try {
      const auto result = ContainerService::exec(id, argv, std::chrono::seconds(20), false);
      return result.exitCode == 0 ? result.stdoutString() : std::string();
    } catch (const std::exception&) {
      return {};
    }
  }

  // Whether `done` holds within the limit, asked twice a second.
  static bool eventually(const std::function<bool()>& done,
                         std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return true;
  }

  testsupport::TemporaryDirectory directory_;
  // Credential helpers are looked up in the home folder's docker settings.
  testsupport::TemporaryDirectory home_;
  testsupport::ScopedEnvironmentVariable homeVariable_{"HOME", home_.path().string()};
  std::string image_;
};

}  // namespace composeplatform
