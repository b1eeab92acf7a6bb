// A command tree shaped like the `container` tool's: a root with grouped
// subcommands, a hidden default subcommand that captures every word, a
// nested group command, and leaf commands with positional arguments.
#pragma once

#include <string>
#include <vector>

#include "ArgumentParser/ArgumentParser.h"
#include "SampleDeclarations.h"

namespace sample {

struct Logging {
  bool debug = false;
  void declare(ArgumentParser::Declarations& d);
};

struct Fallback : ArgumentParser::ParsableCommand {
  static ArgumentParser::CommandConfiguration configuration();
  Logging logOptions;
  std::vector<std::string> remaining;
  void declare(ArgumentParser::Declarations& d);
  void run() override {}
};

struct Run : ArgumentParser::ParsableCommand {
  static ArgumentParser::CommandConfiguration configuration();
  Options options;
  Logging logOptions;
  std::string image;
  std::vector<std::string> arguments;
  void declare(ArgumentParser::Declarations& d);
  void run() override {}
};

struct List : ArgumentParser::ParsableCommand {
  static ArgumentParser::CommandConfiguration configuration();
  bool all = false;
  std::string format = "table";
  bool quiet = false;
  Logging logOptions;
  void declare(ArgumentParser::Declarations& d);
  void run() override {}
};

struct Delete : ArgumentParser::ParsableCommand {
  static ArgumentParser::CommandConfiguration configuration();
  bool force = false;
  Logging logOptions;
  std::vector<std::string> containerIds;
  void declare(ArgumentParser::Declarations& d);
  void run() override {}
};

struct Inspect : ArgumentParser::ParsableCommand {
  static ArgumentParser::CommandConfiguration configuration();
  Logging logOptions;
  std::vector<std::string> containerIds;
  void declare(ArgumentParser::Declarations& d);
  void run() override {}
};

struct ImageList : ArgumentParser::ParsableCommand {
  static ArgumentParser::CommandConfiguration configuration();
  Logging logOptions;
  void declare(ArgumentParser::Declarations& d);
  void run() override {}
};

// Only groups its subcommands: run() asks for its own help.
struct Image : ArgumentParser::ParsableCommand {
  static ArgumentParser::CommandConfiguration configuration();
  Logging logOptions;
  void declare(ArgumentParser::Declarations& d);
};

struct Root : ArgumentParser::ParsableCommand {
  static ArgumentParser::CommandConfiguration configuration();
  Logging logOptions;
  void declare(ArgumentParser::Declarations& d);
  void validate();

  // Whether the last validate() saw --debug.
  static bool& validatedWithDebug();
};

// The tree's root, as the command line sees it.
inline const ArgumentParser::CommandType& root = ArgumentParser::CommandType::of<Root>();

}  // namespace sample
