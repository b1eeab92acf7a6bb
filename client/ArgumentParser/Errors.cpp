/*
 * Builds CleanExits: each factory fills one field, a path, a command or a text, and leaves the
 * others empty or null.
 */
#include "ArgumentParser/Errors.h"

namespace ArgumentParser {

CleanExit CleanExit::helpRequest(std::vector<const CommandType*> path) {
  CleanExit exit;
  exit.commandPath_ = std::move(path);
  return exit;
}

CleanExit CleanExit::helpRequest(const CommandType& command) {
  CleanExit exit;
  exit.command_ = &command;
  return exit;
}

CleanExit CleanExit::message(std::string text) {
  CleanExit exit;
  exit.text_ = std::move(text);
  return exit;
}

}  // namespace ArgumentParser
