/*
 * Looks up, saves, deletes and lists registry logins through a keychain query built anew for each
 * call, and asks for logins on the terminal. Only the look-up turns keychain errors into this
 * class's own; the other operations let them through as thrown. The prompts share one unbuffered
 * write and one line reader, and the password prompt wraps that reader in a change of the
 * terminal's echo.
 */
#include "VantrelOCI/Client/KeychainHelper.h"

#include <unistd.h>

#include <cerrno>

#include "VantrelOCI/Reference.h"
#include "VantrelOS/Terminal.h"

namespace VantrelOCI {

namespace {

std::string caseName(KeychainHelper::Error::Case value) {
  switch (value) {
    case KeychainHelper::Error::Case::queryError:
      return "queryError";
    case KeychainHelper::Error::Case::keyNotFound:
      return "keyNotFound";
    case KeychainHelper::Error::Case::invalidInput:
      return "invalidInput";
    case KeychainHelper::Error::Case::serviceNotAvailable:
      return "serviceNotAvailable";
  }
  return "unknown";
}

void writeToStandardOutput(const std::string& text) {
  std::size_t written = 0;
  while (written < text.size()) {
    // A write may take only part of the text, so the next one starts after the bytes already
    // accepted.
    const ssize_t n = ::write(STDOUT_FILENO, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a prompt that cannot be shown does not stop the reading
    written += static_cast<std::size_t>(n);
  }
}

// One line of standard input without its terminator, read a byte at a time
// so that nothing past the line is taken from the descriptor.
std::string readLine() {
  // An empty line and the end of input are told apart: a bare newline returns an empty string, end
  // of input before the first byte throws invalidInput, and "abc" cut off by end of input still
  // returns "abc".
  std::string line;
  bool readAnything = false;
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    readAnything = true;
    if (c == '\n') {
      // Input with CRLF endings loses one carriage return, so "bob\r\n" gives "bob".
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    line += c;
  }
  if (!readAnything) throw KeychainHelper::Error::invalidInput();
  return line;
}

}  // namespace

// The text is built once and kept, so the pointer from what() stays valid as long as the error
// lives. It reads message_, because the parameter has been moved from by then.
KeychainHelper::Error::Error(Case value, std::string message) : case_(value), message_(std::move(message)) {
  description_ = caseName(case_);
  if (case_ == Case::queryError || case_ == Case::serviceNotAvailable) description_ += "(" + message_ + ")";
}

std::shared_ptr<Authentication> KeychainHelper::lookup(const std::string& hostname) const {
  std::optional<VantrelOS::KeychainQueryResult> found;
  try {
    found = VantrelOS::KeychainQuery().get(securityDomain, accessGroup, hostname);
  } catch (const VantrelOS::KeychainQuery::Error& error) {
    if (error.value() == VantrelOS::KeychainQuery::Error::Case::keyNotPresent) throw Error::keyNotFound();
    if (error.value() == VantrelOS::KeychainQuery::Error::Case::serviceNotAvailable)
      throw Error::serviceNotAvailable(error.detail());
    throw Error::queryError("query failure: " + error.description());
  }
  // A query that returns nothing and one that throws keyNotPresent reach the caller as the same
  // error.
  if (!found) throw Error::keyNotFound();
  return std::make_shared<BasicAuthentication>(found->username, found->password);
}

void KeychainHelper::save(const std::string& hostname, const std::string& username,
                          const std::string& password) const {
  VantrelOS::KeychainQuery().save(securityDomain, accessGroup, hostname, username, password);
}

void KeychainHelper::deleteLogin(const std::string& hostname) const {
  VantrelOS::KeychainQuery().deleteItem(securityDomain, accessGroup, hostname);
}

std::vector<VantrelOS::RegistryInfo> KeychainHelper::list() const {
  return VantrelOS::KeychainQuery().list(securityDomain, accessGroup);
}

std::string KeychainHelper::userPrompt(const std::string& hostname) {
  writeToStandardOutput("Provide registry username " + hostname + ": ");
  return readLine();
}

std::string KeychainHelper::passwordPrompt() {
  writeToStandardOutput("Provide registry password: ");
  const VantrelOS::Terminal terminal = VantrelOS::Terminal::current();
  // disableEcho is inside the try, so the terminal is also reset when that call itself fails. The
  // reset comes before the rethrow, which passes the original error on.
  try {
    terminal.disableEcho();
    std::string password = readLine();
    terminal.tryReset();
    return password;
  } catch (...) {
    terminal.tryReset();
    throw;
  }
}

std::shared_ptr<Authentication> KeychainHelper::credentialPrompt(const std::string& hostname) {
  // Separate statements fix the order of the prompts; as arguments of one call they could run in
  // either order.
  std::string username = userPrompt(hostname);
  std::string password = passwordPrompt();
  return std::make_shared<BasicAuthentication>(std::move(username), std::move(password));
}

std::string registryLoginHost(std::string_view domain) {
  return Reference::resolveDomain(domain);
}

}  // namespace VantrelOCI
