// The platform settings store's round trip, on a private copy of the
// configuration, and the reading of the log level.
#include <cstdlib>

#include "ContainerPersistence/ConfigurationLoader.h"
#include "Tarnwick/Backend/LoggingConfig.h"
#include "Tarnwick/Backend/SystemConfigStore.h"
#include "Tarnwick/Main/SelfTest/CheckSupport.h"
#include "Tarnwick/Main/SelfTest/Checks.h"

namespace SelfTest::Checks {

namespace {

namespace fs = std::filesystem;
namespace Loader = ContainerPersistence::ConfigurationLoader;
using ContainerPersistence::PathUtils::BaseConfigPath;

// Sets an environment variable while the value lives and then puts back
// what was there, the variable's absence included.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedVariable() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

void copyIfPresent(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  if (fs::exists(from)) fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

// The user's configuration as the platform sees it, copied into a private
// tree that the store reads and writes instead of the real files while the
// value lives. The check proves the store's round trip without ever
// touching the user's settings, even when the run is killed half-way.
class PrivateConfiguration {
 public:
  PrivateConfiguration() {
    const auto home = tree_.path() / "config-home";
    const auto appRoot = tree_.path() / "app-root";
    copyIfPresent(Loader::configurationFile(BaseConfigPath::home),
                  Loader::configurationFile(home / "container", BaseConfigPath::home));
    copyIfPresent(Loader::configurationFile(BaseConfigPath::appRoot),
                  Loader::configurationFile(appRoot, BaseConfigPath::appRoot));
    home_.emplace("XDG_CONFIG_HOME", home.string());
    appRoot_.emplace("CONTAINER_APP_ROOT", appRoot.string());
  }

 private:
  TemporaryTree tree_{"narvo-selftest-config-"};
  std::optional<ScopedVariable> home_;
  std::optional<ScopedVariable> appRoot_;
};

bool holdsTestDomain(const SystemConfigStore::Table& effective) {
  const auto dns = effective.find("dns");
  if (dns == effective.end() || !dns->is_object()) return false;
  const auto domain = dns->find("domain");
  return domain != dns->end() && domain->is_string() && domain->get<std::string>() == "narvo-selftest.test";
}

bool domainRemoved(const SystemConfigStore::Table& effective) {
  const auto dns = effective.find("dns");
  if (dns == effective.end() || !dns->is_object()) return true;
  const auto domain = dns->find("domain");
  return domain == dns->end() || domain->is_null();
}

}  // namespace

void configStoreRoundTrip() {
  // The environment changes below must not meet a deletion still reading it.
  Background::awaitAll(std::chrono::seconds(60));
  PrivateConfiguration privateConfiguration;

  auto first = SystemConfigStore::load();
  if (!first.effective.contains("dns") || !first.effective["dns"].is_object())
    first.effective["dns"] = SystemConfigStore::Table::object();
  first.effective["dns"]["domain"] = "narvo-selftest.test";
  SystemConfigStore::save(first.effective, first.defaults);

  auto second = SystemConfigStore::load();
  if (!holdsTestDomain(second.effective)) fail("saved override not visible after reload");
  second.effective["dns"]["domain"] = nullptr;
  SystemConfigStore::save(second.effective, second.defaults);

  if (!domainRemoved(SystemConfigStore::load().effective)) fail("override not removed on revert");
}

void logLevelParsing() {
  using LoggingConfig::LogLevel;
  if (LoggingConfig::parseLevel(std::string()) != std::pair{LogLevel::info, true})
    fail("empty NARVO_LOG_LEVEL should default to info");
  const std::pair<std::string, LogLevel> cases[] = {
      {"trace", LogLevel::trace},       {"DEBUG", LogLevel::debug},     {"Info", LogLevel::info},
      {"notice", LogLevel::notice},     {"WARNING", LogLevel::warning}, {"error", LogLevel::error},
      {"Critical", LogLevel::critical},
  };
  for (const auto& [input, level] : cases) {
    const auto parsed = LoggingConfig::parseLevel(input);
    if (parsed != std::pair{level, true})
      fail("NARVO_LOG_LEVEL=" + input + " parsed wrong: (" +
           std::string(ContainerLog::levelName(parsed.first)) + ", " + (parsed.second ? "true" : "false") +
           ")");
  }
  if (LoggingConfig::parseLevel(std::string("bogus")) != std::pair{LogLevel::info, false})
    fail("invalid NARVO_LOG_LEVEL should fall back to info and flag ok=false");
}

}  // namespace SelfTest::Checks
