// Starting and stopping the container platform's services for the chosen
// install, through the install's own `container system start` and
// `container system stop`, and making sure a started platform has a default
// kernel and the init image.
#pragma once

#include "ContainerPersistence/ContainerSystemConfig.h"
#include "Tarnwick/Backend/ResolvedBinary.h"

struct SystemController {
  SystemController() = delete;

  // Removes stale registrations of an unanswering platform, starts the
  // install's services (its API server must answer within 20 seconds),
  // then ensures the init image and the default kernel. Throws the first
  // failure: a CLIError of the start command, the configuration's loader
  // error, or the kernel's download or install error.
  static void start(const ResolvedBinary& resolved);

  // Stops the containers and the platform's services through the install
  // the process drives; a CLIError of the stop command when it fails.
  static void stop();

  // Installs the configuration's kernel as the default unless the platform
  // reports one: the archive must come with HTTP 200 and is installed only
  // with the configuration's digest, when the configuration has one.
  static void ensureKernel(const ContainerPersistence::ContainerSystemConfig& config);

  // Deregisters every "com.veduv.container." service when the API server does
  // not answer, and waits a while for them to go. Never fails.
  static void evictUnreachableServices();

 private:
  static void ensureInitImage(const ContainerPersistence::ContainerSystemConfig& config);
};
