#pragma once

#include <memory>

#include "sdk/driver/app.h"
#include "sdk/driver/pprof.h"

namespace tcd {

class AppImpl : public App {
 public:
  explicit AppImpl(Config* config) : config_(config) {}
  ~AppImpl() override;

  std::string GetProjectId() const override { return config_->project; }
  [[noreturn]] void Start(std::shared_ptr<Driver> driver) override;

  // The stop sequence after a signal, without ending the process (Start ends it after this).
  void StopAll(Driver* driver, int sig);

  Config& config() { return *config_; }
  PprofServer* pprof() { return pprof_.get(); }

 private:
  friend std::unique_ptr<AppImpl> NewApp(Config*, std::optional<StartupFailure>*);

  Config* config_;
  std::unique_ptr<PprofServer> pprof_;
};

}  // namespace tcd
