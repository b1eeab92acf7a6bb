// The subcommands on an existing project: down, logs, stop, start, restart,
// pull, exec and ps.
#include <algorithm>

#include "Tarnwick/Backend/ContainerService.h"
#include "Tarnwick/Compose/ComposeRuntime.h"
#include "Tarnwick/Compose/PullTracker.h"
#include "Tarnwick/Main/ComposeSession.h"
#include "Tarnwick/Main/ExecMode.h"
#include "Tarnwick/Main/ModeOutput.h"

namespace {

// The rows as lines: every cell but the last padded to its column's width,
// cells joined by two blanks.
std::vector<std::string> tableLines(const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> widths;
  const auto length = [](const std::string& text) {
    // Characters, not bytes: continuation bytes of UTF-8 do not count.
    return static_cast<std::size_t>(std::count_if(
        text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
  };
  for (const auto& row : rows)
    for (std::size_t column = 0; column < row.size(); ++column) {
      if (widths.size() <= column) widths.push_back(0);
      widths[column] = std::max(widths[column], length(row[column]));
    }
  std::vector<std::string> lines;
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t column = 0; column < row.size(); ++column) {
      if (column > 0) line += "  ";
      line += row[column];
      if (column + 1 < row.size()) line.append(widths[column] - length(row[column]), ' ');
    }
    lines.push_back(line);
  }
  return lines;
}

}  // namespace

void ComposeSession::projectSubcommand() {
  const auto& subcommand = invocation.subcommand;
  verboseHeader();
  try {
    if (subcommand == "down") {
      const auto notices = Compose::down(plan, invocation.services, invocation.flags.contains("volumes"),
                                         std::nullopt, std::nullopt, diagnostic(), steps("down: "));
      for (const auto& notice : notices) output().warn(notice);
      succeed();
    }
    if (subcommand == "logs") {
      std::optional<std::int64_t> tail;
      if (const auto count = invocation.counts.find("tail"); count != invocation.counts.end())
        tail = count->second;
      Compose::logs(plan, invocation.services, tail, {}, invocation.flags.contains("follow"));
      Modes::exitProcess(0);
    }
    if (subcommand == "exec") {
      const auto id = Compose::runningContainer(plan, invocation.services.front());
      ExecMode::run(id, invocation.command);
      Modes::exitProcess(0);
    }
    const auto selected = plan.selecting(invocation.services, invocation.profiles, false);
    if (subcommand == "stop") {
      for (const auto& notice : Compose::stop(selected, steps("stop: "))) output().warn(notice);
      succeed();
    }
    if (subcommand == "start" || subcommand == "restart") {
      const auto notices = subcommand == "start"
                               ? Compose::start(selected, diagnostic(), steps("start: "))
                               : Compose::restart(selected, diagnostic(), steps("restart: "));
      for (const auto& notice : notices) output().warn(notice);
      succeed();
    }
    if (subcommand == "pull") {
      for (const auto& service : selected.services) {
        say("pull: " + service.image);
        Compose::PullTracker tracker;
        const bool silent = quiet();
        ContainerService::pullImage(service.image, [&tracker, silent](const auto& events) {
          for (const auto& line : tracker.consume(events))
            if (!silent) Modes::printLine("  " + line);
        });
        steps("pull: ")(Compose::StepKind::service(service.service), true);
      }
      succeed();
    }
    // ps
    const auto records = Compose::ps(selected);
    if (invocation.flags.contains("quiet")) {
      for (const auto& record : records) Modes::printLine(record.container);
      Modes::exitProcess(0);
    }
    std::vector<std::vector<std::string>> rows{{"SERVICE", "CONTAINER", "STATE", "PORTS"}};
    for (const auto& record : records)
      rows.push_back({record.service, record.container, record.state, record.ports});
    for (const auto& line : tableLines(rows)) Modes::printLine(line);
    Modes::exitProcess(0);
  } catch (...) {
    fail(std::current_exception());
  }
}
