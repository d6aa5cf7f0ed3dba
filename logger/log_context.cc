/*
 * Moves log fields between a CallContext and the records written for it. The New... functions
 * derive a context with fields set, MergeLogFields lays one set of fields over another, and
 * ContextFields turns the result into the ordered key/value list that the encoder writes out. The
 * From... functions read single fields back. Throughout, an empty text, an empty error or a focus
 * of 0 stands for "not set", so there is no separate flag for presence.
 */
#include "logger/log_context.h"

#include <algorithm>

#include "logger/logger.h"

namespace tcd::logger {
namespace {

// W3C trace identifiers of all zeros mean "no span".
bool ValidTraceIdentifier(const std::string& id) {
  // One digit other than '0' is enough: "0000" is rejected and "00a0" is accepted. Length and hex
  // digits are not checked.
  return !id.empty() && std::any_of(id.begin(), id.end(), [](char c) { return c != '0'; });
}

// Skipping empty values here keeps unset fields out of the record altogether, instead of writing
// them as empty strings.
void AddText(std::vector<LogField>* out, const char* key, const std::string& value) {
  if (!value.empty()) out->push_back(LogField{key, FieldValue(value)});
}

}  // namespace

// The order of the pushes is the order in the record, so moving a line changes the output. Note
// the two similar keys: "trace_id" comes from trace_id, while "traceId" comes from span_trace_id
// and is dropped when it is all zeros.
std::vector<LogField> ContextFields(const LogFields& f, const Syslog& identity) {
  std::vector<LogField> out;
  AddText(&out, "trace_id", f.trace_id);
  AddText(&out, "user_id", f.user_id);
  AddText(&out, "tag", f.tag);
  if (f.stack) out.push_back(LogField{"stack", FieldValue(f.stack.Detailed())});
  if (ValidTraceIdentifier(f.span_trace_id)) out.push_back(LogField{"traceId", f.span_trace_id});
  if (ValidTraceIdentifier(f.span_id)) out.push_back(LogField{"spanId", f.span_id});
  // Both branches are lvalues of the same type, so this binds to the existing string without a
  // copy; `f` and `identity` outlive it.
  const std::string& service = f.service.empty() ? identity.service_name : f.service;
  if (!service.empty()) {
    out.push_back(LogField{"logType", "__syslog__"});
    out.push_back(LogField{"service", service});
  }
  AddText(&out, "module", f.module);
  AddText(&out, "projectId", f.project.empty() ? identity.project_id : f.project);
  AddText(&out, "table", f.table);
  AddText(&out, "group", f.group);
  AddText(&out, "suggest", f.suggest);
  // Focus 0 means unset, so neither 0 nor a negative value is written.
  if (f.focus > 0) out.push_back(LogField{"focus", f.focus});
  AddText(&out, "tableData", f.table_data);
  AddText(&out, "flow", f.flow);
  AddText(&out, "detail", f.detail);
  return out;
}

// Starts from a copy of `base` and overwrites what `over` sets. With base {module "a", table "t1"}
// and over {table "t2"} the result is {module "a", table "t2"}. An empty value in `over` therefore
// cannot clear a field of `base`.
LogFields MergeLogFields(const LogFields& base, const LogFields& over) {
  LogFields m = base;
  auto take = [](std::string& into, const std::string& from) {
    if (!from.empty()) into = from;
  };
  take(m.trace_id, over.trace_id);
  take(m.user_id, over.user_id);
  take(m.tag, over.tag);
  if (over.stack) m.stack = over.stack;
  take(m.span_trace_id, over.span_trace_id);
  take(m.span_id, over.span_id);
  take(m.service, over.service);
  take(m.module, over.module);
  take(m.project, over.project);
  take(m.table, over.table);
  take(m.group, over.group);
  take(m.suggest, over.suggest);
  if (over.focus > 0) m.focus = over.focus;
  take(m.table_data, over.table_data);
  take(m.flow, over.flow);
  take(m.detail, over.detail);
  return m;
}

// For an error that is not itself a LogError only detail is assigned, so the lambda leaves suggest
// and focus as it finds them.
CallContext NewErrorContext(const CallContext& ctx, const Error& err) {
  if (!err) return ctx;
  return ctx.WithFields([&](LogFields& f) {
    f.detail = err.Text();
    if (err.IsLogError()) {
      f.suggest = err.Suggest();
      f.focus = err.Focus();
    }
  });
}

// The device id is stored in table_data and so appears in the record as "tableData". The lambda
// moves out of the by-value parameters, which means it can deliver them once; a second run would
// find moved-from strings.
CallContext NewTDMContext(const CallContext& ctx, std::string table_id, std::string device_id,
                          std::string module) {
  return ctx.WithFields([&](LogFields& f) {
    f.table = std::move(table_id);
    f.table_data = std::move(device_id);
    f.module = std::move(module);
  });
}

// All four arguments are strings, so swapping the group and the table at a call site still
// compiles. The order is project, group, table, module.
CallContext NewPGTMContext(const CallContext& ctx, std::string project_id, std::string group_id,
                           std::string table_id, std::string module) {
  return ctx.WithFields([&](LogFields& f) {
    f.project = std::move(project_id);
    f.table = std::move(table_id);
    f.group = std::move(group_id);
    f.module = std::move(module);
  });
}

// Focus 1 passes the "above 0" test in ContextFields, so once NewErrorContext has copied it into a
// context the record shows "focus" as 1.
Error NewErrorFocusNotice(std::string suggest, Error err) {
  return Error::NewLogError(std::move(suggest), 1, std::move(err));
}

// Assigns even an empty value, unlike MergeLogFields, which skips one.
CallContext NewModuleContext(const CallContext& ctx, std::string module) {
  return ctx.WithFields([&](LogFields& f) { f.module = std::move(module); });
}

CallContext NewProjectContext(const CallContext& ctx, std::string project_id) {
  return ctx.WithFields([&](LogFields& f) { f.project = std::move(project_id); });
}

CallContext NewTableContext(const CallContext& ctx, std::string table_id) {
  return ctx.WithFields([&](LogFields& f) { f.table = std::move(table_id); });
}

CallContext NewGroupContext(const CallContext& ctx, std::string group_id) {
  return ctx.WithFields([&](LogFields& f) { f.group = std::move(group_id); });
}

std::string FromModuleContext(const CallContext& ctx) { return ctx.Fields().module; }

// Looks up the fallback at call time, so the answer for a context without a service can change
// after InitLogger installs another identity.
std::string FromServiceContext(const CallContext& ctx) {
  const std::string& s = ctx.Fields().service;
  return s.empty() ? Identity().service_name : s;
}

std::string FromProjectContext(const CallContext& ctx) {
  const std::string& p = ctx.Fields().project;
  return p.empty() ? Identity().project_id : p;
}

std::string FromTableContext(const CallContext& ctx) { return ctx.Fields().table; }
std::string FromTableDataContext(const CallContext& ctx) { return ctx.Fields().table_data; }
std::string FromGroupContext(const CallContext& ctx) { return ctx.Fields().group; }
std::string FromFlowContext(const CallContext& ctx) { return ctx.Fields().flow; }
std::string FromSuggestContext(const CallContext& ctx) { return ctx.Fields().suggest; }
int FromFocusContext(const CallContext& ctx) { return ctx.Fields().focus; }
std::string FromDetailContext(const CallContext& ctx) { return ctx.Fields().detail; }
std::string FromTraceIDContext(const CallContext& ctx) { return ctx.Fields().trace_id; }
std::string FromUserIDContext(const CallContext& ctx) { return ctx.Fields().user_id; }
std::string FromTagContext(const CallContext& ctx) { return ctx.Fields().tag; }
Error FromStackContext(const CallContext& ctx) { return ctx.Fields().stack; }

}  // namespace tcd::logger
