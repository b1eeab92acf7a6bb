/*
 * Fills one statistics message for a container from control group files and /proc.
 * sampleContainer() calls one sampler per requested category; those that read control groups ask
 * the layout for the directory and, finding none, leave their part of the message unset. The
 * memory, processor and block samplers have a branch for the unified hierarchy and one for v1,
 * which bring different file names and units to the same fields, with times in microseconds.
 * Values that are missing become 0 or a default instead of an error.
 */
#include "Statistics.h"

#include <unistd.h>

#include <fstream>
#include <map>
#include <optional>
#include <sstream>

namespace agent {

namespace proto = com::veduv::vantrel::sandbox::v3;
namespace fs = std::filesystem;

namespace {

// "key value" lines of a statistics file.
std::map<std::string, std::uint64_t> keyedValues(const std::string& text) {
  std::map<std::string, std::uint64_t> values;
  std::stringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::stringstream words(line);
    std::string key;
    std::uint64_t value = 0;
    // A line whose second word is no number is skipped; of a repeated key the last value stays.
    if (words >> key >> value) values[key] = value;
  }
  return values;
}

// A number, or "max" as none; none when the file is missing or empty.
std::optional<std::uint64_t> number(const fs::path& file) {
  std::stringstream text(readControlFile(file));
  std::string word;
  if (!(text >> word) || word == "max") return std::nullopt;
  try {
    return std::stoull(word);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::uint64_t valueOr(const std::map<std::string, std::uint64_t>& values, const std::string& key) {
  const auto found = values.find(key);
  return found == values.end() ? 0 : found->second;
}

std::uint64_t kernelPidLimit() {
  std::ifstream file("/proc/sys/kernel/pid_max");
  std::uint64_t limit = 0;
  file >> limit;
  return limit;
}

// User and system time of the processes in a group, from /proc, in microseconds.
std::pair<std::uint64_t, std::uint64_t> processTimes(const fs::path& procsFile) {
  const auto ticks = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
  std::uint64_t user = 0;
  std::uint64_t system = 0;
  std::stringstream pids(readControlFile(procsFile));
  for (pid_t pid; pids >> pid;) {
    const auto stat = readControlFile("/proc/" + std::to_string(pid) + "/stat");
    // The name in parentheses may itself hold spaces and parentheses, as in "7 (a) b) S 1", so the
    // last one ends it. A process that ended since the list was read gives no text and is skipped.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::stringstream fields(stat.substr(close + 2));
    std::string field;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int index = 3; index < 14 && fields >> field; ++index) {
    }
    // The loop has used up fields 3 to 13, eleven words, so the next one is utime.
    std::uint64_t utime = 0;
    std::uint64_t stime = 0;
    if (fields >> utime >> stime) {
      // Multiplying first keeps the fraction of a second: 250 ticks at 100 a second make 2500000,
      // where dividing first would give 2000000.
      user += utime * 1000000 / ticks;
      system += stime * 1000000 / ticks;
    }
  }
  return {user, system};
}

void sampleMemory(const CgroupLayout& layout, const std::string& path, proto::ContainerStats& stats) {
  const auto group = layout.directory("memory", path);
  if (!group) return;
  auto& memory = *stats.mutable_memory();
  const auto values = keyedValues(readControlFile(*group / "memory.stat"));
  if (layout.unified()) {
    memory.set_usage_bytes(number(*group / "memory.current").value_or(0));
    // "max" in a limit file comes back from number() as none and is reported as UINT64_MAX, no
    // limit; a missing usage counts as 0.
    memory.set_limit_bytes(number(*group / "memory.max").value_or(UINT64_MAX));
    memory.set_swap_usage_bytes(number(*group / "memory.swap.current").value_or(0));
    memory.set_swap_limit_bytes(number(*group / "memory.swap.max").value_or(UINT64_MAX));
    memory.set_cache_bytes(valueOr(values, "file"));
    memory.set_kernel_stack_bytes(valueOr(values, "kernel_stack"));
    memory.set_slab_bytes(valueOr(values, "slab"));
    memory.set_page_faults(valueOr(values, "pgfault"));
    memory.set_major_page_faults(valueOr(values, "pgmajfault"));
    memory.set_inactive_file(valueOr(values, "inactive_file"));
    memory.set_anon(valueOr(values, "anon"));
    memory.set_workingset_refault_anon(valueOr(values, "workingset_refault_anon"));
    memory.set_workingset_refault_file(valueOr(values, "workingset_refault_file"));
    memory.set_pgsteal_kswapd(valueOr(values, "pgsteal_kswapd"));
    memory.set_pgsteal_direct(valueOr(values, "pgsteal_direct"));
    memory.set_pgsteal_khugepaged(valueOr(values, "pgsteal_khugepaged"));
    return;
  }
  const auto usage = number(*group / "memory.usage_in_bytes").value_or(0);
  memory.set_usage_bytes(usage);
  // An unlimited v1 group holds a huge number instead of "max", which passes through as it is.
  memory.set_limit_bytes(number(*group / "memory.limit_in_bytes").value_or(UINT64_MAX));
  // The memsw counter is memory and swap together: 700 with a usage of 500 makes 200 of swap. The
  // two files are read one after the other, so the earlier usage may be the larger; 0 is set then,
  // as the unsigned difference would wrap.
  if (const auto withSwap = number(*group / "memory.memsw.usage_in_bytes"))
    memory.set_swap_usage_bytes(*withSwap > usage ? *withSwap - usage : 0);
  memory.set_swap_limit_bytes(number(*group / "memory.memsw.limit_in_bytes").value_or(0));
  // The total_ keys count the groups below this one as well, as the v2 figures do by themselves.
  memory.set_cache_bytes(valueOr(values, "total_cache"));
  memory.set_page_faults(valueOr(values, "total_pgfault"));
  memory.set_major_page_faults(valueOr(values, "total_pgmajfault"));
  memory.set_inactive_file(valueOr(values, "total_inactive_file"));
  memory.set_anon(valueOr(values, "total_rss"));
}

void sampleMemoryEvents(const CgroupLayout& layout, const std::string& path, proto::ContainerStats& stats) {
  const auto group = layout.directory("memory", path);
  if (!group) return;
  auto& events = *stats.mutable_memory_events();
  if (layout.unified()) {
    const auto values = keyedValues(readControlFile(*group / "memory.events"));
    events.set_low(valueOr(values, "low"));
    events.set_high(valueOr(values, "high"));
    events.set_max(valueOr(values, "max"));
    events.set_oom(valueOr(values, "oom"));
    events.set_oom_kill(valueOr(values, "oom_kill"));
    events.set_oom_group_kill(valueOr(values, "oom_group_kill"));
    return;
  }
  const auto control = keyedValues(readControlFile(*group / "memory.oom_control"));
  // v1 has no memory.events: failcnt tells how often the limit was hit, and under_oom is a state
  // of 0 or 1 and not a count.
  events.set_max(number(*group / "memory.failcnt").value_or(0));
  events.set_oom_kill(valueOr(control, "oom_kill"));
  events.set_oom(valueOr(control, "under_oom"));
}

void sampleCPU(const CgroupLayout& layout, const std::string& path, proto::ContainerStats& stats) {
  const auto group = layout.directory("cpu", path);
  const auto accounting = layout.directory("cpuacct", path);
  // On v1 the two controllers may be mounted apart, and one is enough for a partial answer.
  if (!group && !accounting) return;
  auto& cpu = *stats.mutable_cpu();
  if (layout.unified()) {
    const auto values = keyedValues(readControlFile(*group / "cpu.stat"));
    cpu.set_usage_usec(valueOr(values, "usage_usec"));
    cpu.set_user_usec(valueOr(values, "user_usec"));
    cpu.set_system_usec(valueOr(values, "system_usec"));
    cpu.set_throttling_periods(valueOr(values, "nr_periods"));
    cpu.set_throttled_periods(valueOr(values, "nr_throttled"));
    cpu.set_throttled_time_usec(valueOr(values, "throttled_usec"));
    return;
  }
  if (group) {
    const auto values = keyedValues(readControlFile(*group / "cpu.stat"));
    cpu.set_throttling_periods(valueOr(values, "nr_periods"));
    cpu.set_throttled_periods(valueOr(values, "nr_throttled"));
    // v1 counts nanoseconds here and in cpuacct.usage: 5000000 become 5000 microseconds.
    cpu.set_throttled_time_usec(valueOr(values, "throttled_time") / 1000);
  }
  if (accounting) {
    const auto ticks = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
    const auto times = keyedValues(readControlFile(*accounting / "cpuacct.stat"));
    cpu.set_usage_usec(number(*accounting / "cpuacct.usage").value_or(0) / 1000);
    // cpuacct.stat counts clock ticks, not nanoseconds as cpuacct.usage does, so user and system
    // need not add up exactly to the usage.
    cpu.set_user_usec(valueOr(times, "user") * 1000000 / ticks);
    cpu.set_system_usec(valueOr(times, "system") * 1000000 / ticks);
  } else {
    // Without processor accounting the times of the live processes stand in.
    const auto [user, system] = processTimes(*group / "cgroup.procs");
    // A process that ends takes its time out of this sum, so these figures can fall from one
    // sample to the next.
    cpu.set_user_usec(user);
    cpu.set_system_usec(system);
    cpu.set_usage_usec(user + system);
  }
}

void sampleProcesses(const CgroupLayout& layout, const std::string& path, proto::ContainerStats& stats) {
  const auto group = layout.directory("pids", path);
  if (!group) return;
  auto& process = *stats.mutable_process();
  process.set_current(number(*group / "pids.current").value_or(0));
  // With "max" or no readable limit the kernel's own bound on process numbers is given.
  process.set_limit(number(*group / "pids.max").value_or(kernelPidLimit()));
}

void sampleBlockIO(const CgroupLayout& layout, const std::string& path, proto::ContainerStats& stats) {
  const auto group = layout.directory(layout.unified() ? "io" : "blkio", path);
  if (!group) return;
  auto& blockIO = *stats.mutable_block_io();
  // Gathers what several lines or files say of one device into one entry, ordered by device
  // number.
  std::map<std::pair<std::uint64_t, std::uint64_t>, proto::BlockIOEntry> devices;
  const auto device = [&](const std::string& majorMinor) -> proto::BlockIOEntry* {
    const auto colon = majorMinor.find(':');
    if (colon == std::string::npos) return nullptr;
    try {
      // "8:16" makes the key {8, 16}; text without a colon or without numbers yields nullptr, and
      // its line is skipped.
      const std::pair key{std::stoull(majorMinor.substr(0, colon)),
                          std::stoull(majorMinor.substr(colon + 1))};
      auto& entry = devices[key];
      entry.set_major(key.first);
      entry.set_minor(key.second);
      return &entry;
    } catch (const std::exception&) {
      return nullptr;
    }
  };
  if (layout.unified()) {
    std::stringstream lines(readControlFile(*group / "io.stat"));
    for (std::string line; std::getline(lines, line);) {
      std::stringstream words(line);
      std::string majorMinor;
      words >> majorMinor;
      auto* entry = device(majorMinor);
      if (!entry) continue;
      // A line such as "8:0 rbytes=4096 wbytes=0 rios=1 wios=0 dbytes=0" sets the four known
      // fields; other keys are passed over.
      for (std::string pair; words >> pair;) {
        const auto equals = pair.find('=');
        if (equals == std::string::npos) continue;
        const auto key = pair.substr(0, equals);
        const auto value = std::stoull(pair.substr(equals + 1));
        if (key == "rbytes") entry->set_read_bytes(value);
        if (key == "wbytes") entry->set_write_bytes(value);
        if (key == "rios") entry->set_read_operations(value);
        if (key == "wios") entry->set_write_operations(value);
      }
    }
  } else {
    // Both files have the same form, so the flag alone picks whether a value goes to the bytes or
    // the operations.
    for (const auto& [file, bytes] : {std::pair{"blkio.throttle.io_service_bytes", true},
                                      std::pair{"blkio.throttle.io_serviced", false}}) {
      std::stringstream lines(readControlFile(*group / file));
      for (std::string line; std::getline(lines, line);) {
        std::stringstream words(line);
        std::string majorMinor;
        std::string operation;
        std::uint64_t value = 0;
        // The closing "Total 4096" line has only two words and fails here.
        if (!(words >> majorMinor >> operation >> value)) continue;
        auto* entry = device(majorMinor);
        if (!entry) continue;
        // Lines like "8:0 Sync 4096" or "8:0 Total 4096" count the same transfers again, so only
        // Read and Write are taken.
        if (operation == "Read") bytes ? entry->set_read_bytes(value) : entry->set_read_operations(value);
        if (operation == "Write") bytes ? entry->set_write_bytes(value) : entry->set_write_operations(value);
      }
    }
  }
  for (auto& [key, entry] : devices) *blockIO.add_devices() = entry;
}

void sampleNetworks(pid_t initPid, proto::ContainerStats& stats) {
  if (initPid <= 0) return;
  // The net/dev file of a process shows the interfaces of its network namespace, so initPid
  // decides whose interfaces are counted.
  std::stringstream lines(readControlFile("/proc/" + std::to_string(initPid) + "/net/dev"));
  std::string line;
  std::getline(lines, line);  // two header lines
  std::getline(lines, line);
  while (std::getline(lines, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::stringstream name(line.substr(0, colon));
    std::string interface;
    name >> interface;
    if (interface == "lo") continue;
    std::stringstream fields(line.substr(colon + 1));
    // Eight receive columns come first, then eight for transmit, each group beginning with bytes,
    // packets and errors; hence 0 to 2 and 8 to 10. Columns that are missing stay 0.
    std::uint64_t v[16] = {};
    for (auto& value : v) fields >> value;
    auto& network = *stats.add_networks();
    network.set_interface(interface);
    network.set_receivedbytes(v[0]);
    network.set_receivedpackets(v[1]);
    network.set_receivederrors(v[2]);
    network.set_transmittedbytes(v[8]);
    network.set_transmittedpackets(v[9]);
    network.set_transmittederrors(v[10]);
  }
}

}  // namespace

proto::ContainerStats sampleContainer(const CgroupLayout& layout, const ContainerSample& container,
                                      const std::set<proto::StatCategory>& categories) {
  proto::ContainerStats stats;
  stats.set_container_id(container.id);
  const auto& path = container.cgroupsPath;
  // The categories are independent of each other: one that is not asked for costs no file reads.
  if (categories.count(proto::STAT_CATEGORY_PROCESS)) sampleProcesses(layout, path, stats);
  if (categories.count(proto::STAT_CATEGORY_MEMORY)) sampleMemory(layout, path, stats);
  if (categories.count(proto::STAT_CATEGORY_CPU)) sampleCPU(layout, path, stats);
  if (categories.count(proto::STAT_CATEGORY_BLOCK_IO)) sampleBlockIO(layout, path, stats);
  if (categories.count(proto::STAT_CATEGORY_NETWORK)) sampleNetworks(container.initPid, stats);
  if (categories.count(proto::STAT_CATEGORY_MEMORY_EVENTS)) sampleMemoryEvents(layout, path, stats);
  return stats;
}

}  // namespace agent
