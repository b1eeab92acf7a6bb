#include "ContainerPersistence/ConfigTypeName.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

namespace ContainerPersistence::detail {

std::string unqualifiedTypeName(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
  std::string name = status == 0 && demangled ? demangled.get() : type.name();
  // Only the qualifiers of the type itself go, not those inside template arguments.
  auto arguments = name.find('<');
  auto lastScope = name.rfind("::", arguments);
  if (lastScope != std::string::npos) name.erase(0, lastScope + 2);
  return name;
}

}  // namespace ContainerPersistence::detail
