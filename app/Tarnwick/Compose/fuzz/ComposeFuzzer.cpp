// Reads arbitrary bytes as a compose file and as an environment file: the
// reader either gives a plan or fails with one of its own errors.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "Tarnwick/Compose/ComposeError.h"
#include "Tarnwick/Compose/ComposeParser.h"
#include "Tarnwick/Compose/ComposeReader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Compose::Environment environment = {{"SET", "v"}, {"EMPTY", ""}};
  try {
    const Compose::Plan plan = Compose::parse(text, "fuzz", "/base", environment);
    if (plan.services.empty() || plan.services.size() != plan.allServices.size()) std::abort();
  } catch (const Compose::Error&) {
  } catch (const Compose::YAML::LoadError&) {
  }
  try {
    Compose::parseDotEnv(text, environment, {});
  } catch (const Compose::Error&) {
  }
  return 0;
}
