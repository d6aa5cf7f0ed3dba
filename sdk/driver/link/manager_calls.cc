// The driver's own calls to the manager. Each ends at the caller's deadline or, sooner, at the
// request time limit (driverGrpc.timeout), and is never retried here: the caller decides.

#include "sdk/driver/link/manager_link_impl.h"
#include "sdk/utils/format.h"
#include "sdk/utils/json/json_reader.h"
#include "sdk/utils/json/json_value.h"
#include "sdk/utils/json/json_writer.h"

namespace tcd::link {
namespace {

// The failure of a call whose answer says status false: its info, character for character.
Error Refused(const driver::Response& response) { return Error::New(response.info()); }

}  // namespace

// Checks the three required ids before anything is encoded, then sends the event as one JSON
// document. The time goes out as given: a 0 is sent as 0, not replaced by the current time.
Error ManagerLink::Impl::WriteEvent(const CallContext& ctx, const entity::Event& event) {
  if (event.table.empty() || event.id.empty() || event.event_id.empty()) {
    return Error::New("表、设备或事件ID为空");
  }
  JsonWriter w;
  w.BeginObject();
  w.Key("table").String(event.table).Key("id").String(event.id);
  w.Key("eventId").String(event.event_id).Key("time").Int(event.unix_time).Key("data");
  WriteJsonValue(w, event.data);
  w.EndObject();
  std::string data;
  // Event data that JSON cannot carry, such as a NaN, ends here, before any call is made.
  if (Error err = w.Finish(&data)) return err;
  driver::Response response;
  if (Error err = CallWithRequest(ctx, &driver::DriverService::Stub::Event, data, &response)) {
    return err;
  }
  // Two kinds of failure reach the caller: a call that did not complete, returned above, and an
  // answer with status false, whose info becomes the error text.
  return response.status() ? Error() : Refused(response);
}

// Follows the same steps as WriteEvent. Only the serial number is required; an empty status or
// description is sent as an empty text.
Error ManagerLink::Impl::RunLog(const CallContext& ctx, const entity::Log& l) {
  if (l.serial_no.empty()) return Error::New("流水号为空");
  JsonWriter w;
  w.BeginObject();
  w.Key("serialNo").String(l.serial_no).Key("status").String(l.status);
  w.Key("time").Int(l.unix_time).Key("desc").String(l.desc);
  w.EndObject();
  std::string data;
  if (Error err = w.Finish(&data)) return err;
  driver::Response response;
  if (Error err = CallWithRequest(ctx, &driver::DriverService::Stub::CommandLog, data, &response)) {
    return err;
  }
  return response.status() ? Error() : Refused(response);
}

// Sends the given members of one record and hands back the result the manager answers with.
// `result` may be null, and it is written only after the call, the status and the parsing have all
// succeeded.
Error ManagerLink::Impl::UpdateTableData(const CallContext& ctx, const std::string& table,
                                         const std::string& id,
                                         const std::map<std::string, nlohmann::json>& data,
                                         nlohmann::json* result) {
  if (table.empty() || id.empty()) return Error::New("表或记录id为空");
  JsonWriter w;
  w.BeginObject().Key("table").String(table).Key("id").String(id).Key("data");
  w.SortedObject(data, [](JsonWriter& jw, const nlohmann::json& v) { WriteJsonValue(jw, v); });
  w.EndObject();
  std::string body;
  if (Error err = w.Finish(&body)) return err;
  driver::Response response;
  if (Error err =
          CallWithRequest(ctx, &driver::DriverService::Stub::UpdateTableData, body, &response)) {
    return err;
  }
  if (!response.status()) return Refused(response);
  nlohmann::json updated;
  // Parsed even when the caller wants no result, so an unreadable answer fails the call although
  // the manager has already reported success.
  if (Error err = ParseJson(response.result(), &updated)) return err;
  if (result) *result = std::move(updated);
  return Error();
}

// Looks up one device and passes the raw result to `decode`, which runs only when the status is
// true. The request is a protobuf message filled from the configuration, not a JSON body. The
// table may be empty; only the device id is checked.
Error ManagerLink::Impl::FindDevice(const CallContext& ctx, const std::string& table,
                                    const std::string& id,
                                    const std::function<Error(const std::string&)>& decode) {
  if (id.empty()) return Error::New("设备ID为空");
  driver::TableDataRequest request;
  request.set_projectid(config_->project);
  request.set_service(config_->service_id);
  request.set_driverid(config_->driver.id);
  request.set_tableid(table);
  request.set_tabledataid(id);
  driver::Response response;
  if (Error err = Unary(ctx, &driver::DriverService::Stub::FindTableData, request, &response,
                        OwnCallTimeout())) {
    return err;
  }
  if (!response.status()) return Refused(response);
  // The decoder's error is both printed into the message and handed to Wrap.
  if (Error err = decode(response.result())) {
    return Error::Wrap(Sprintf("解析请求结果错误: %v", err), err);
  }
  return Error();
}

}  // namespace tcd::link
