/*
 * Builds three maps in one pass over the model's devices: custom identifier to device, device id
 * to custom identifier, and address to custom identifiers. A device that is left out enters none
 * of them, so a lookup by device id can go through the custom identifier to reach the device. The
 * lookups only read, and the device pointers they return point into the registry and last no
 * longer than it does.
 */
#include "internal/service/device_mgr.h"

#include "logger/log_context.h"
#include "logger/logger.h"
#include "sdk/utils/unicode_space.h"

namespace tcd {

DeviceMgr DeviceMgr::NewDeviceMgr(const model::Model& model, const std::string& project,
                                  const std::string& group) {
  DeviceMgr mgr;
  std::map<std::string, std::vector<std::string>> rejected;
  // Keeps the clashes in the order they were met; the map alone would give them sorted by
  // identifier.
  std::vector<std::string> rejected_order;
  for (const auto& device : model.devices) {
    std::string address(TrimSpace(device.config.settings.address));
    if (address.empty()) {
      logger::Errorf("模型未配置服务器地址并且设备[%s]也未配置服务器地址", device.id);
      continue;
    }
    const std::string& custom_id = device.config.settings.custom_id;
    // The first device with an identifier keeps it, and later ones are only collected for the log:
    // if a, b and c all use "x", a is registered and the log lists [b c].
    if (mgr.devices_.count(custom_id)) {
      if (!rejected.count(custom_id)) rejected_order.push_back(custom_id);
      rejected[custom_id].push_back(device.id);
      continue;
    }
    model::Device registered = device;
    // The stored copy carries the trimmed address, so that it equals its key in address_mappings_.
    registered.config.settings.address = address;
    mgr.devices_.emplace(custom_id, std::move(registered));
    mgr.custom_mappings_[device.id] = custom_id;
    mgr.address_mappings_[address].push_back(custom_id);
  }
  if (!rejected.empty()) {
    CallContext ctx = logger::NewPGTMContext(CallContext(), project, group, model.id, "启动驱动");
    ctx = ctx.WithFields([](LogFields& f) { f.focus = 1; });
    auto log = logger::WithContext(ctx);
    for (const auto& custom_id : rejected_order) {
      std::string ids = "[";
      for (size_t i = 0; i < rejected[custom_id].size(); ++i)
        ids += (i ? " " : "") + rejected[custom_id][i];
      ids += "]";
      log.Errorf("在表 '%s' 找到多个设备的自定义标识为 '%s', 设备列表 %+v", model.id, custom_id,
                 ids);
    }
  }
  return mgr;
}

std::optional<std::string> DeviceMgr::GetCustomId(const std::string& device_id) const {
  auto it = custom_mappings_.find(device_id);
  if (it == custom_mappings_.end()) return std::nullopt;
  return it->second;
}

const model::Device* DeviceMgr::GetDevice(const std::string& custom_id) const {
  auto it = devices_.find(custom_id);
  return it == devices_.end() ? nullptr : &it->second;
}

const model::Device* DeviceMgr::GetDeviceByDeviceId(const std::string& device_id) const {
  auto custom = GetCustomId(device_id);
  return custom ? GetDevice(*custom) : nullptr;
}

std::vector<std::string> DeviceMgr::GetAddressMappingDevices(const std::string& address) const {
  auto it = address_mappings_.find(address);
  return it == address_mappings_.end() ? std::vector<std::string>{} : it->second;
}

std::vector<std::string> DeviceMgr::ListAddress() const {
  std::vector<std::string> out;
  for (const auto& [address, ids] : address_mappings_) out.push_back(address);
  return out;
}

}  // namespace tcd
