#pragma once
// The log fields a CallContext carries, and how they become the fields of a record. Their names
// and order are read by the platform's log collectors.

#include <string>
#include <vector>

#include "logger/field.h"
#include "logger/log_settings.h"
#include "sdk/context/call_context.h"
#include "sdk/utils/errors.h"

namespace tcd::logger {

// The record fields of a context, in the collectors' order. Service and project fall back to
// `identity`; "logType":"__syslog__" precedes the service whenever there is one.
std::vector<LogField> ContextFields(const LogFields& fields, const Syslog& identity);
// `base` with every field that `over` sets (non-empty text, error, focus above 0) replaced.
LogFields MergeLogFields(const LogFields& base, const LogFields& over);

// Adds detail = the error's text and, when `err` itself (not an error wrapping it) is a LogError,
// its suggestion and focus. An empty error leaves the context as it is.
CallContext NewErrorContext(const CallContext& ctx, const Error& err);
// Adds table, tableData and module.
CallContext NewTDMContext(const CallContext& ctx, std::string table_id, std::string device_id,
                          std::string module);
// Adds project, table, group and module.
CallContext NewPGTMContext(const CallContext& ctx, std::string project_id, std::string group_id,
                           std::string table_id, std::string module);
// A LogError with the suggestion, focus 1 (notice) and `err` wrapped with the current call stack.
Error NewErrorFocusNotice(std::string suggest, Error err);

// Single-field forms for the parts that know only one of them.
CallContext NewModuleContext(const CallContext& ctx, std::string module);
CallContext NewProjectContext(const CallContext& ctx, std::string project_id);
CallContext NewTableContext(const CallContext& ctx, std::string table_id);
CallContext NewGroupContext(const CallContext& ctx, std::string group_id);

// Readers; each returns the field or the empty value. Service and project fall back to the
// process logger's identity.
std::string FromModuleContext(const CallContext& ctx);
std::string FromServiceContext(const CallContext& ctx);
std::string FromProjectContext(const CallContext& ctx);
std::string FromTableContext(const CallContext& ctx);
std::string FromTableDataContext(const CallContext& ctx);
std::string FromGroupContext(const CallContext& ctx);
std::string FromFlowContext(const CallContext& ctx);
std::string FromSuggestContext(const CallContext& ctx);
int FromFocusContext(const CallContext& ctx);
std::string FromDetailContext(const CallContext& ctx);
std::string FromTraceIDContext(const CallContext& ctx);
std::string FromUserIDContext(const CallContext& ctx);
std::string FromTagContext(const CallContext& ctx);
Error FromStackContext(const CallContext& ctx);

}  // namespace tcd::logger
