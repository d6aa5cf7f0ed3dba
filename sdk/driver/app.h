#pragma once
// App: what a driver may call on the SDK, and NewApp, which builds the process's one application
// object from the settings.

#include <memory>
#include <optional>
#include <string>

#include "sdk/driver/config.h"
#include "sdk/driver/driver.h"

namespace tcd {

class App {
 public:
  virtual ~App() = default;

  // The project setting.
  virtual std::string GetProjectId() const = 0;
  // Runs the process until SIGINT or SIGTERM, then stops the driver and everything the
  // application started, and ends the process with status 0.
  [[noreturn]] virtual void Start(std::shared_ptr<Driver> driver) = 0;
};

// A start-up failure that ends the process: the line for standard error and the exit status.
struct StartupFailure {
  std::string message;
  int status;
};

class AppImpl;

// Checks the settings, fills the log identity, builds the process logger and starts the optional
// profiling server. `config` lives as long as the process.
std::unique_ptr<AppImpl> NewApp(Config* config, std::optional<StartupFailure>* failure);

// Blocks SIGINT and SIGTERM in the calling thread so that every thread started afterwards
// inherits the mask and App::Start can wait for them. Call first thing in main.
void BlockStopSignals();

// The name of a stop signal as the stop log line prints it ("interrupt", "terminated").
std::string SignalName(int sig);

}  // namespace tcd
