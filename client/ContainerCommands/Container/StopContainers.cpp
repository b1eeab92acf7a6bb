#include <cstdio>
#include <exception>
#include <mutex>
#include <thread>

#include "ContainerCommands/AggregateError.h"
#include "ContainerCommands/Container/ContainerCommands.h"
#include "ContainerResource/ContainerOptions.h"
#include "Services/ContainerAPIService/Client/ContainerClient.h"

namespace ContainerCommands {

void Application::ContainerStop::stopContainers(const ContainerAPIClient::ContainerClient& client,
                                                const std::vector<std::string>& containers,
                                                const ContainerResource::ContainerStopOptions& stopOptions) {
  std::mutex mutex;
  std::vector<std::exception_ptr> failures;
  {
    std::vector<std::jthread> stops;
    for (const auto& id : containers) {
      stops.emplace_back([&, id] {
        try {
          client.stop(id, stopOptions);
          const std::string line = id + "\n";
          std::lock_guard lock(mutex);
          std::fwrite(line.data(), 1, line.size(), stdout);
          std::fflush(stdout);
        } catch (...) {
          std::lock_guard lock(mutex);
          failures.push_back(std::current_exception());
        }
      });
    }
  }
  if (!failures.empty()) throw AggregateError(std::move(failures));
}

}  // namespace ContainerCommands
