/*
 * Turns values and caught errors into the text that failure messages show. The list, map and
 * optional forms all pass their strings through one quoting function, so a comma or a space inside
 * a value can be told from the punctuation around it. The error form rethrows the exception to
 * find its type and uses the same helpers for its fields.
 */
#include "Tarnwick/Main/SelfTest/ErrorText.h"

#include "Tarnwick/Backend/CLIError.h"
#include "Tarnwick/Compose/ComposeError.h"
#include "Tarnwick/FileSystem/ContainerExec.h"
#include "Tarnwick/Main/RunCLI.h"
#include "VantrelError/VantrelError.h"

namespace SelfTest {

std::string quotedText(const std::string& text) {
  return Compose::debugQuoted(text);
}

namespace {

// One body serves vectors and sets: a vector keeps its order, a set comes out sorted, and an empty
// one gives [].
template <class Texts>
std::string joinedList(const Texts& texts) {
  std::string result = "[";
  bool first = true;
  for (const auto& text : texts) {
    result += (first ? "" : ", ") + quotedText(text);
    first = false;
  }
  return result + "]";
}

}  // namespace

std::string listText(const std::vector<std::string>& texts) {
  return joinedList(texts);
}
std::string listText(const std::set<std::string>& texts) {
  return joinedList(texts);
}

std::string optionalText(const std::optional<std::string>& text) {
  return text ? quotedText(*text) : "nil";
}

// An empty map gives [:], which keeps it apart from an empty list. Entries come out in key order.
std::string mapText(const std::map<std::string, std::string>& map) {
  if (map.empty()) return "[:]";
  std::string result = "[";
  bool first = true;
  for (const auto& [key, value] : map) {
    result += (first ? "" : ", ") + quotedText(key) + ": " + quotedText(value);
    first = false;
  }
  return result + "]";
}

// The pointer must hold an exception, since rethrowing a null one is undefined. Handlers are tried
// from the top, so the general ones have to stay last or they would take errors that have a fuller
// text.
std::string errorText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const CLIError& failure) {
    return "CLIError(id: " + failure.id + ", command: " + quotedText(failure.command) +
           ", message: " + quotedText(failure.message) + ", exitCode: " + std::to_string(failure.exitCode) +
           ")";
  } catch (const VantrelError& failure) {
    return failure.description();
  } catch (const Compose::Error& failure) {
    return failure.errorDescription();
  } catch (const RunCLI::ParseError& failure) {
    // The parser's refusal has no text form of its own: its fields.
    return "ParseError(message: " + optionalText(failure.message) +
           ", isHelp: " + (failure.isHelp ? "true" : "false") + ")";
  } catch (const ContainerService::ExecTimeout& failure) {
    return failure.description();
  } catch (const std::exception& failure) {
    return failure.what();
  } catch (...) {
    return "an error without a description";
  }
}

}  // namespace SelfTest
