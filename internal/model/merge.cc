/*
 * Prepares a configured table for running in two steps. checkModelConfig edits the settings in
 * place, and mergeConfig then builds a new model from them without changing its input. The check
 * has to come first, because the merge copies the table's block as it stands and neither fills in
 * defaults nor reports errors. TimerBoundError is separate from both and looks at one timer at a
 * time.
 */
#include "internal/model/merge.h"

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/utils/format.h"
#include "sdk/utils/unicode_space.h"

namespace tcd::model {
namespace {

bool IsBlank(const std::string& s) { return TrimSpace(s).empty(); }

std::vector<entity::Tag> MergeTags(const std::vector<entity::Tag>& own,
                                   const std::vector<entity::Tag>& table) {
  if (own.empty()) return table;
  std::vector<entity::Tag> merged = own;
  std::set<std::string, std::less<>> ids;
  for (const entity::Tag& tag : own) ids.insert(tag.id);
  for (const entity::Tag& tag : table) {
    // The insert fails for an id already seen, so a device's own tag wins and repeats within the
    // table's list collapse too: own [a] with table [a, b, b] gives [a, b].
    if (ids.insert(tag.id).second) merged.push_back(tag);
  }
  return merged;
}

}  // namespace

Error checkModelConfig(TableConfig* config) {
  TableSettings& s = config->settings;
  if (IsBlank(s.parse_script)) return Error::New("未定义数据处理脚本");
  if (IsBlank(s.split_script)) return Error::New("未定义拆包处理脚本");
  if (IsBlank(s.connection_script)) return Error::New("未定义连接处理脚本");
  if (IsBlank(s.command_script)) return Error::New("未定义指令处理脚本");
  // Written before the later checks, so a call that fails on the reconnect interval has already
  // changed a buffer size of 0 to 4096.
  if (s.buffer_size <= 0) s.buffer_size = kDefaultBufferSize;
  if (s.buffer_size > kMaxBufferSize)
    return Error::New(
        Sprintf("缓冲区大小 bufferSize=%d 超出上限 %d 字节", s.buffer_size, kMaxBufferSize));
  if (s.reconnect_interval > kMaxReconnectInterval)
    return Error::New(Sprintf("重连间隔 reconnectInterval=%d 超出上限 %d 秒", s.reconnect_interval,
                              kMaxReconnectInterval));
  if (s.reconnect_interval <= 0) s.reconnect_interval = kDefaultReconnectInterval;
  return Error();
}

Error TimerBoundError(const TimerConfig& timer) {
  // Only upper bounds are tested, and the bound itself passes; zero and negative values give no
  // error here.
  if (timer.interval > kMaxTimerInterval)
    return Error::New(
        Sprintf("执行间隔 interval=%d 超出上限 %d 秒", timer.interval, kMaxTimerInterval));
  if (timer.delay_ms > kMaxTimerDelayMs)
    return Error::New(Sprintf("延迟 delay=%d 超出上限 %d 毫秒", timer.delay_ms, kMaxTimerDelayMs));
  if (timer.times > kMaxTimerTimes)
    return Error::New(Sprintf("执行次数 times=%d 超出上限 %d", timer.times, kMaxTimerTimes));
  return Error();
}

Model mergeConfig(const Model& model) {
  if (model.devices.empty()) return model;
  const std::string table_address(TrimSpace(model.config.settings.address));
  Model merged;
  merged.id = model.id;
  merged.project_id = model.project_id;
  merged.config = model.config;
  merged.devices.reserve(model.devices.size());
  for (const Device& device : model.devices) {
    // Starts from an empty Device, so a device setting not assigned below does not reach the
    // merged model.
    Device d;
    d.id = device.id;
    d.project_id = model.project_id;
    d.model_id = model.id;
    d.config.tags = MergeTags(device.config.tags, model.config.tags);
    d.config.commands = device.config.commands;
    std::string_view custom_id = TrimSpace(device.config.settings.custom_id);
    d.config.settings.custom_id = custom_id.empty() ? device.id : std::string(custom_id);
    std::string_view address = TrimSpace(device.config.settings.address);
    // Stays empty when both addresses are blank; no error is raised here.
    d.config.settings.address = address.empty() ? table_address : std::string(address);
    merged.devices.push_back(std::move(d));
  }
  return merged;
}

}  // namespace tcd::model
