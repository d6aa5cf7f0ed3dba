#pragma once
// Stops a driver under test and waits until every connection task of its tables has ended, so
// that none outlives the fakes (devices, App) a test tears down next.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "internal/service/tcp_client_driver.h"
#include "sdk/driver/app.h"

namespace tcd::testing {

inline void StopDriverAndWait(TcpClientDriver& driver, App& app) {
  std::vector<std::shared_ptr<TcpClient>> clients;
  for (auto& [id, mc] : driver.models())
    for (auto& [address, c] : mc->clients()) clients.push_back(c);
  (void)driver.Stop(CallContext(), app);
  for (auto& c : clients) EXPECT_TRUE(c->WaitTasks(std::chrono::seconds(10)));
}

}  // namespace tcd::testing
