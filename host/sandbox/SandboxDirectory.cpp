#include "sandbox/SandboxDirectory.h"

#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace sandbox {

std::string SandboxRecord::encode() const {
  nlohmann::json loops = nlohmann::json::array();
  for (const auto& loop : loopDevices)
    loops.push_back({{"device", loop.device}, {"backingFile", loop.backingFile}});
  nlohmann::json json{{"id", id},
                      {"ownerPid", ownerPid},
                      {"ownerStartTime", ownerStartTime},
                      {"kernel", kernel},
                      {"kernelSize", kernelSize},
                      {"cgroups", cgroups},
                      {"loopDevices", loops},
                      {"hostLinks", hostLinks}};
  return json.dump();
}

SandboxRecord SandboxRecord::decode(const std::string& text) {
  try {
    const auto json = nlohmann::json::parse(text);
    SandboxRecord record;
    record.id = json.at("id").get<std::string>();
    record.ownerPid = json.at("ownerPid").get<pid_t>();
    record.ownerStartTime = json.at("ownerStartTime").get<std::uint64_t>();
    record.kernel = json.value("kernel", std::string());
    record.kernelSize = json.value("kernelSize", std::uint64_t(0));
    record.cgroups = json.value("cgroups", std::vector<std::string>());
    for (const auto& loop : json.value("loopDevices", nlohmann::json::array()))
      record.loopDevices.push_back(
          {loop.at("device").get<std::string>(), loop.at("backingFile").get<std::string>()});
    record.hostLinks = json.value("hostLinks", std::vector<std::string>());
    return record;
  } catch (const nlohmann::json::exception& error) {
    throw std::runtime_error(std::string("not a sandbox record: ") + error.what());
  }
}

std::optional<std::uint64_t> processStartTime(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!file || !std::getline(file, text)) return std::nullopt;
  // The command name may hold blanks and parentheses: fields follow the last ")".
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  // Field 3 (state) is the first after the name; the start time is field 22.
  // A zombie has ended: only its parent's wait keeps it listed, and that
  // wait may come late on a busy machine.
  if (!(fields >> field) || field == "Z" || field == "X") return std::nullopt;
  for (int index = 4; index < 22; ++index)
    if (!(fields >> field)) return std::nullopt;
  std::uint64_t start = 0;
  if (!(fields >> start)) return std::nullopt;
  return start;
}

namespace {

// Replaces the record through a new file renamed over it, so a reader sees
// the old record or the new one. Not flushed to disk: a record is read after
// its owner process ended, never after the machine went down, which ends
// every sandbox with it.
void writeRecord(const std::filesystem::path& path, const std::string& text) {
  const auto temporary = path.parent_path() / ("." + path.filename().string() + ".new");
  {
    std::ofstream file(temporary, std::ios::trunc);
    file << text;
    file.flush();
    if (!file)
      throw std::system_error(errno ? errno : EIO, std::generic_category(), "writing " + temporary.string());
  }
  std::filesystem::rename(temporary, path);
}

}  // namespace

void removeSandboxDirectory(const std::filesystem::path& path) {
  std::error_code ignored;
  // Only what a sandbox directory holds, and never recursively into the
  // mount point: should anything be mounted there, it is left alone.
  for (const auto& entry : std::filesystem::directory_iterator(path / "vsock", ignored))
    std::filesystem::remove(entry.path(), ignored);
  std::filesystem::remove(path / "vsock", ignored);
  std::filesystem::remove(path / "root", ignored);
  for (const auto& entry : std::filesystem::directory_iterator(path, ignored))
    if (entry.is_regular_file(ignored)) std::filesystem::remove(entry.path(), ignored);
  std::filesystem::remove(path, ignored);
}

SandboxDirectory::SandboxDirectory(const std::filesystem::path& root, std::string id) : path_(root / id) {
  std::filesystem::create_directories(root);
  record_.id = std::move(id);
  record_.ownerPid = ::getpid();
  record_.ownerStartTime = processStartTime(::getpid()).value_or(0);
  // Built under a name the sweep knows to be unfinished, then renamed.
  const auto building = root / (".building-" + std::to_string(::getpid()) + "-" + record_.id);
  std::filesystem::create_directory(building);
  try {
    std::filesystem::permissions(building, std::filesystem::perms::owner_all);
    std::filesystem::create_directory(building / "vsock");
    std::filesystem::create_directory(building / "root");
    writeRecord(building / recordName, record_.encode());
    std::filesystem::rename(building, path_);
  } catch (...) {
    removeSandboxDirectory(building);
    throw;
  }
}

SandboxDirectory::~SandboxDirectory() {
  removeSandboxDirectory(path_);
}

void SandboxDirectory::save(const SandboxRecord& record) {
  writeRecord(path_ / recordName, record.encode());
  record_ = record;
}

}  // namespace sandbox
