/*
 * Runs a mode's work on a detached thread while the calling thread sleeps on a semaphore.
 */
#include "Tarnwick/Main/ModeTask.h"

#include <semaphore>
#include <thread>

#include "Tarnwick/Main/ModeOutput.h"

namespace Modes {

void runModeTask(std::function<void()> work) {
  runBlocking(std::move(work));
  exitProcess(0);
}

void waitForever() {
  std::binary_semaphore never(0);
  while (true) never.acquire();
}

void runBlocking(std::function<void()> work) {
  std::binary_semaphore done(0);
  std::thread([&done, work = std::move(work)] {
    // An exception leaving work ends the process through std::terminate, so work must catch its
    // own.
    work();
    done.release();
  }).detach();
  done.acquire();
}

}  // namespace Modes
