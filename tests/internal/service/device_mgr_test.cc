/*
 * Turns hand-built models into the manager's lookups and queries them: address to custom ids,
 * device id to custom id, and device id to device. Each model passes through mergeConfig first, so
 * an address inherited from the table is tested together with the grouping.
 */
#include "internal/service/device_mgr.h"

#include <gtest/gtest.h>

#include "internal/model/merge.h"

namespace tcd {
namespace {

model::Device MakeDevice(std::string id, std::string custom_id, std::string address) {
  model::Device d;
  d.id = std::move(id);
  d.config.settings.custom_id = std::move(custom_id);
  d.config.settings.address = std::move(address);
  return d;
}

TEST(DeviceMgrTest, RegistersByCustomIdAndGroupsByAddress) {
  model::Model m;
  m.id = "t1";
  m.config.settings.address = "10.0.0.1:502";
  m.devices = {
      MakeDevice("D1", "", ""),                // table address, custom id = device id
      MakeDevice("D2", "", " 10.0.0.1:502 "),  // same address once trimmed
      MakeDevice("D3", "M", "10.0.0.2:502"),
      MakeDevice("D4", "M", "10.0.0.3:502"),   // repeats M: left out
      MakeDevice("D5", "D1", "10.0.0.4:502"),  // repeats D1's default identifier
  };
  DeviceMgr mgr = DeviceMgr::NewDeviceMgr(model::mergeConfig(m), "p", "g");
  EXPECT_EQ(mgr.GetAddressMappingDevices("10.0.0.1:502"), (std::vector<std::string>{"D1", "D2"}));
  EXPECT_EQ(mgr.GetAddressMappingDevices("10.0.0.2:502"), std::vector<std::string>{"M"});
  EXPECT_TRUE(mgr.GetAddressMappingDevices("10.0.0.3:502").empty());
  // Only the addresses of D1 with D2 and of D3 count. A device left out for a repeated identifier
  // does not leave its address behind either.
  EXPECT_EQ(mgr.ListAddress().size(), 2u);
  EXPECT_EQ(mgr.GetCustomId("D3"), "M");
  EXPECT_FALSE(mgr.GetCustomId("D4").has_value());
  EXPECT_FALSE(mgr.GetCustomId("D5").has_value());
  // The lookup key is the device id, not the custom id: D3 is registered as M and still found as
  // D3.
  ASSERT_NE(mgr.GetDeviceByDeviceId("D3"), nullptr);
  EXPECT_EQ(mgr.GetDeviceByDeviceId("D3")->id, "D3");
  EXPECT_EQ(mgr.GetDevice("nobody"), nullptr);
}

// The table sets no address here, so D1 has nothing to inherit and gets no custom id either.
TEST(DeviceMgrTest, DevicesWithoutAnyAddressAreLeftOut) {
  model::Model m;
  m.id = "t1";
  m.devices = {MakeDevice("D1", "", ""), MakeDevice("D2", "", "127.0.0.1:9000")};
  DeviceMgr mgr = DeviceMgr::NewDeviceMgr(model::mergeConfig(m), "p", "g");
  EXPECT_FALSE(mgr.GetCustomId("D1").has_value());
  EXPECT_EQ(mgr.ListAddress(), std::vector<std::string>{"127.0.0.1:9000"});
}

}  // namespace
}  // namespace tcd
