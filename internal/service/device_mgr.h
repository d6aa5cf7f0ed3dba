#pragma once
// DeviceMgr: a table's device registry, built once when the table starts and read-only afterwards.
// Devices are named by their custom identifier inside the data stream and by their device id on
// the platform; several devices may share one server address and so one connection.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/model/model.h"

namespace tcd {

class DeviceMgr {
 public:
  // `model` is the merged model. `project` and `group` label the log lines about left-out devices.
  static DeviceMgr NewDeviceMgr(const model::Model& model, const std::string& project,
                                const std::string& group);

  // The custom identifier of a registered device.
  std::optional<std::string> GetCustomId(const std::string& device_id) const;
  const model::Device* GetDevice(const std::string& custom_id) const;
  const model::Device* GetDeviceByDeviceId(const std::string& device_id) const;
  // The custom identifiers behind an address, in configuration order; empty when unknown.
  std::vector<std::string> GetAddressMappingDevices(const std::string& address) const;
  std::vector<std::string> ListAddress() const;

 private:
  std::map<std::string, std::string> custom_mappings_;
  std::map<std::string, model::Device> devices_;
  std::map<std::string, std::vector<std::string>> address_mappings_;
};

// The registry a table's connections read. A Start that keeps the table while its devices change
// replaces it as a whole, so a reader sees the old one or the new one, never a mix; a reader keeps
// the one it took for as long as it uses what that holds.
class DeviceRegistry {
 public:
  std::shared_ptr<const DeviceMgr> get() const {
    std::lock_guard<std::mutex> lk(mu_);
    return mgr_;
  }
  void Replace(std::shared_ptr<const DeviceMgr> mgr) {
    std::lock_guard<std::mutex> lk(mu_);
    mgr_ = std::move(mgr);
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const DeviceMgr> mgr_;
};

}  // namespace tcd
