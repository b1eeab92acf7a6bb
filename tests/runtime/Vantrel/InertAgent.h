// An agent whose every call without a default does nothing, for tests of
// code that is handed an agent; tests override the calls they watch.
#pragma once

#include "Vantrel/VirtualMachineAgent.h"

namespace vantreltests {

// Holds no state: arguments are ignored and no call affects a later one, so calls may come in any
// order, even a wait or delete for a process that was not created. A test that depends on such an
// effect has to override both the call that causes it and the one that reads it.
class InertAgent : public Vantrel::VirtualMachineAgent {
 public:
  void standardSetup() override {}
  void close() override {}
  void filesystemOperation(Vantrel::FilesystemOperation, const std::string&) override {}
  // Empty even for a name just passed to `setenv`, which stores nothing.
  std::string getenv(const std::string&) override { return ""; }
  void setenv(const std::string&, const std::string&) override {}
  void mount(const VantrelOCI::Mount&) override {}
  void umount(const std::string&, std::int32_t) override {}
  void mkdir(const std::string&, bool, std::uint32_t) override {}
  std::int32_t kill(std::int32_t, std::int32_t) override { return 0; }
  void createProcess(const std::string&, const std::optional<std::string>&, std::optional<std::uint32_t>,
                     std::optional<std::uint32_t>, std::optional<std::uint32_t>,
                     const std::optional<std::string>&, const VantrelOCI::Spec&,
                     const std::optional<std::vector<std::uint8_t>>&) override {}
  // The same value for each process, so a test that tells processes apart by it must override
  // this.
  std::int32_t startProcess(const std::string&, const std::optional<std::string>&) override { return 0; }
  void signalProcess(const std::string&, const std::optional<std::string>&, std::int32_t) override {}
  void resizeProcess(const std::string&, const std::optional<std::string>&, std::uint32_t,
                     std::uint32_t) override {}
  // Returns at once with status 0, whatever the last argument says. Code that expects to block
  // here until a process ends sees it as already finished, so tests of running processes need
  // their own version.
  Vantrel::ExitStatus waitProcess(const std::string&, const std::optional<std::string>&,
                                  std::optional<std::int64_t>) override {
    return Vantrel::ExitStatus(0);
  }
  void deleteProcess(const std::string&, const std::optional<std::string>&) override {}
  void configureDNS(const Vantrel::DNS&, const std::string&) override {}
  void up(const std::string&, std::optional<std::uint32_t>) override {}
  void down(const std::string&) override {}
  void addressAdd(const std::string&, const VantrelExtras::InterfaceAddress&) override {}
  void routeAddLink(const std::string&, const VantrelExtras::LinkRoute&) override {}
  void routeAddDefault(const std::string&, const VantrelExtras::DefaultRoute&) override {}
};

}  // namespace vantreltests
