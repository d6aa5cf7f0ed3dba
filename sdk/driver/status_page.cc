/*
 * Copies the running tables' counters and connection states into a StatusSnapshot and renders that
 * copy as an HTML page or a JSON document. TakeStatusSnapshot is the one step that touches the
 * live statistics; StatusHtml and StatusJson read just the snapshot, so everything in one
 * rendering is measured against the same `now`. The HTML is built by appending fragments to one
 * string, from the header facts down through tables, connections and timers. Text is escaped at
 * the point where it is inserted, while finished fragments are passed on as they are.
 */
#include "sdk/driver/status_page.h"

#include <algorithm>

#include "sdk/driver/output/time_text.h"
#include "sdk/utils/format.h"
#include "sdk/utils/json/json_writer.h"

namespace tcd {
namespace {

using Clock = std::chrono::system_clock;

// Used for the JSON times; the page itself shows times through WhenText and FormatLocalDateTime.
std::string Rfc3339(Clock::time_point t) {
  return output::FormatRfc3339(output::LocalZonedTime(t));
}

// A duration as operators read it: "45s", "12m 3s", "3h 12m", "2d 4h".
std::string Age(Clock::duration d) {
  // A negative age counts as zero. It can occur because the snapshot takes `now` before it reads
  // the connections, so an event may carry a slightly later time, and because the system clock can
  // be set back.
  int64_t s = std::max<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count(), 0);
  // Two units at most, cut and not rounded: 183 s gives "3m 3s", 3725 s gives "1h 2m" (the 5 s are
  // dropped), 187200 s gives "2d 4h".
  if (s < 60) return Sprintf("%ds", s);
  if (s < 3600) return Sprintf("%dm %ds", s / 60, s % 60);
  if (s < 86400) return Sprintf("%dh %dm", s / 3600, s % 3600 / 60);
  return Sprintf("%dd %dh", s / 86400, s % 86400 / 3600);
}

// "2024-05-01 10:32:05 (12s ago)", in the process's local time.
std::string WhenText(Clock::time_point t, Clock::time_point now) {
  return output::FormatLocalDateTime(t) + " (" + Age(now - t) + " ago)";
}

// The class names here are tied to the code below: AppendConnection uses the state's name as the
// class of both the row and the badge, so a state name without a rule here is shown without its
// colour. Inside the raw literal, quotes and parentheses need no escapes; it ends only at the
// closing delimiter with "css".
constexpr std::string_view kStyle = R"css(
:root { color-scheme: light; }
* { box-sizing: border-box; }
body { margin: 0; background: #f4f5f7; color: #1f2328;
  font: 14px/1.45 system-ui, -apple-system, "Segoe UI", "Noto Sans", "Noto Sans CJK SC",
  "Microsoft YaHei", sans-serif; }
header { background: #1f2937; color: #f9fafb; padding: 18px 28px 20px; }
header h1 { margin: 0 0 12px; font-size: 20px; font-weight: 600; }
header h1 small { color: #9ca3af; font-weight: 400; font-size: 14px; margin-left: 8px; }
.facts { display: flex; flex-wrap: wrap; gap: 12px 36px; }
.fact .k { display: block; color: #9ca3af; font-size: 11px; text-transform: uppercase;
  letter-spacing: .06em; }
.fact .v { font-size: 16px; font-weight: 600; }
.fact .v .alert { color: #ff8182; }
main { padding: 20px 28px; max-width: 1600px; }
section.tbl { background: #fff; border: 1px solid #d0d7de; border-radius: 8px;
  margin-bottom: 18px; overflow: hidden; }
section.tbl > h2 { margin: 0; padding: 12px 16px; font-size: 16px; display: flex;
  align-items: baseline; gap: 12px; border-bottom: 1px solid #d0d7de; background: #f6f8fa; }
section.tbl > h2 .sum { font-size: 13px; font-weight: 400; color: #57606a; }
table { width: 100%; border-collapse: collapse; }
th, td { text-align: left; padding: 8px 16px; vertical-align: top; }
th { font-size: 12px; font-weight: 600; color: #57606a; border-bottom: 1px solid #d0d7de; }
td { border-bottom: 1px solid #eaeef2; }
tr:last-child td { border-bottom: 0; }
tr.down td { background: #fff5f5; }
td.num, th.num { text-align: right; font-variant-numeric: tabular-nums; }
.addr { font-family: ui-monospace, "SFMono-Regular", Menlo, Consolas, monospace; }
.badge { display: inline-block; padding: 1px 10px; border-radius: 999px; font-size: 12px;
  font-weight: 600; white-space: nowrap; }
.badge.connected { background: #dafbe1; color: #116329; }
.badge.connecting { background: #fff8c5; color: #7d4e00; }
.badge.down { background: #cf222e; color: #fff; }
.badge.off { background: #eaeef2; color: #57606a; }
.muted { color: #8c959f; }
.small { font-size: 12px; }
.err { color: #a40e26; word-break: break-word; }
.hint { color: #57606a; font-size: 12px; margin-top: 2px; }
.timers { padding: 10px 16px 14px; border-top: 1px solid #d0d7de; background: #fbfcfd; }
.timers h3 { margin: 0 0 6px; font-size: 13px; color: #57606a; font-weight: 600; }
.timers table { width: auto; }
.timers th, .timers td { padding: 3px 24px 3px 0; border: 0; background: none; }
.empty { padding: 40px; text-align: center; color: #57606a; background: #fff;
  border: 1px dashed #d0d7de; border-radius: 8px; }
footer { padding: 0 28px 24px; color: #8c959f; font-size: 12px; }
footer a { color: #0969da; }
)css";

// `cls` goes into the attribute unescaped, so pass a literal or a state name, not text from
// configuration or a device. `text` is escaped here and must arrive plain.
void AppendBadge(std::string& out, std::string_view cls, std::string_view text) {
  out += "<span class=\"badge ";
  out += cls;
  out += "\">";
  out += EscapeHtml(text);
  out += "</span>";
}

// `value_html` is inserted as it stands, so that a badge or a span can be a value; the caller must
// have escaped any text in it. The key and the title are escaped here, and an empty title leaves
// the attribute out.
void AppendFact(std::string& out, std::string_view key, const std::string& value_html,
                const std::string& title = "") {
  out += "<div class=\"fact\"";
  if (!title.empty()) out += " title=\"" + EscapeHtml(title) + "\"";
  out += "><span class=\"k\">";
  out += EscapeHtml(key);
  out += "</span><span class=\"v\">" + value_html + "</span></div>";
}

// Appends one table row. The cells must stay in the order of the column headings that AppendTable
// writes.
void AppendConnection(std::string& out, const StatusSnapshot::Connection& c,
                      Clock::time_point now) {
  const std::string state(metrics::StateName(c.state.state));
  out += "<tr class=\"" + state + "\" data-state=\"" + state + "\">";
  out += "<td class=\"addr\">" + EscapeHtml(c.address) + "</td>";
  std::string devices;
  // The separator goes before each name once the list has content, so "a" and "b" give "a, b". The
  // joined text is escaped as a whole afterwards.
  for (const auto& d : c.devices) devices += (devices.empty() ? "" : ", ") + d;
  out += "<td>" + EscapeHtml(devices) + "</td><td>";
  AppendBadge(out, state, state);
  out += "<div class=\"small muted\">since " + EscapeHtml(WhenText(c.state.since, now)) + "</div>";
  out += "</td><td>";
  // Without any data so far there is no time to measure an age from, so the cell says "never".
  out += c.state.last_data ? EscapeHtml(WhenText(*c.state.last_data, now))
                           : std::string("<span class=\"muted\">never</span>");
  out += "</td>";
  out += Sprintf("<td class=\"num\">%d</td><td class=\"num\">%d</td><td class=\"num\">%d</td>",
                 c.connects, c.records, c.points);
  out += "<td>";
  // The last error is shown whenever one is recorded, whatever the present state, so a connected
  // row can still carry an older error; the time below the text tells how old it is.
  if (c.state.last_error) {
    const metrics::ErrorNote& e = *c.state.last_error;
    out += "<div class=\"err\">" + EscapeHtml(e.text) + "</div>";
    if (!e.suggestion.empty())
      out += "<div class=\"hint\">Suggestion: " + EscapeHtml(e.suggestion) + "</div>";
    out += "<div class=\"small muted\">" + EscapeHtml(WhenText(e.time, now)) + "</div>";
  } else {
    out += "<span class=\"muted\">none</span>";
  }
  out += "</td></tr>";
}

// Appends one table's section: a heading with its totals, a row per connection and, if it has any,
// the timers.
void AppendTable(std::string& out, const StatusSnapshot::Table& t, Clock::time_point now) {
  const auto up = std::count_if(t.connections.begin(), t.connections.end(), [](const auto& c) {
    return c.state.state == metrics::LinkState::kConnected;
  });
  out += "<section class=\"tbl\" data-table=\"" + EscapeHtml(t.name) + "\"><h2>";
  out += "<span class=\"name\">" + EscapeHtml(t.name) + "</span>";
  // Counted apart from `up` because a connection can be in neither state. With five connections,
  // three connected, one down and one still connecting, the heading reads "1 down" and "3 of 5
  // connections up".
  const auto down = std::count_if(t.connections.begin(), t.connections.end(), [](const auto& c) {
    return c.state.state == metrics::LinkState::kDown;
  });
  if (down > 0) AppendBadge(out, "down", Sprintf("%d down", down));
  out += Sprintf(
      "<span class=\"sum\">%d of %d connections up &middot; commands %d ok, %d failed"
      "</span></h2>",
      up, t.connections.size(), t.commands_succeeded, t.commands_failed);
  out +=
      "<table><thead><tr><th>Address</th><th>Devices</th><th>State</th><th>Last data</th>"
      "<th class=\"num\">Connects</th><th class=\"num\">Records</th><th class=\"num\">Points</th>"
      "<th>Last error</th></tr></thead><tbody>";
  for (const auto& c : t.connections) AppendConnection(out, c, now);
  out += "</tbody></table>";
  // A table without timers gets no timer block at all, rather than an empty list.
  if (!t.timers.empty()) {
    out +=
        "<div class=\"timers\"><h3>Timers</h3><table><thead><tr><th>Name</th><th>Interval</th>"
        "<th>Enabled</th></tr></thead><tbody>";
    for (const auto& timer : t.timers) {
      out += "<tr><td>" + EscapeHtml(timer.name) + "</td><td>" +
             Sprintf("%ds", timer.interval_seconds) + "</td><td>";
      // Borrows the colours of the connection badges: "connected" for an enabled timer, "off" for
      // a disabled one.
      AppendBadge(out, timer.enabled ? "connected" : "off", timer.enabled ? "enabled" : "disabled");
      out += "</td></tr>";
    }
    out += "</tbody></table></div>";
  }
  out += "</section>";
}

// Writes the value for a key the caller has just written. An absent time becomes null, so the key
// is present in either case.
void WriteWhen(JsonWriter& w, const std::optional<Clock::time_point>& t) {
  if (t) {
    w.String(Rfc3339(*t));
  } else {
    w.Null();
  }
}

}  // namespace

// Works in one pass over the input, so the "&" of an inserted reference is not escaped again: "<"
// becomes "&lt;" and not "&amp;lt;". Both quote characters are replaced because results also go
// into attribute values. Bytes of multi-byte UTF-8 characters match no case and pass through
// unchanged.
std::string EscapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// No lock is held here across the reads, so counters of a busy connection can differ by what
// arrived between two of them. The result owns its copies, and rendering needs no access to the
// registry.
StatusSnapshot TakeStatusSnapshot(const metrics::StatsRegistry& stats,
                                  const metrics::ProcessFacts& facts) {
  StatusSnapshot s;
  s.facts = facts;
  // Taken before the connections are read; Age treats times that fall after it as zero seconds
  // ago.
  s.now = Clock::now();
  for (const auto& table : stats.Tables()) {
    StatusSnapshot::Table t;
    t.name = table->table();
    t.timers = table->timers();
    t.commands_succeeded = table->commands_succeeded.value();
    t.commands_failed = table->commands_failed.value();
    for (const auto& conn : table->connections()) {
      StatusSnapshot::Connection c;
      c.address = conn->address();
      c.devices = conn->devices();
      c.state = conn->Read();
      c.connects = conn->connects.value();
      c.bytes_received = conn->bytes_received.value();
      c.bytes_sent = conn->bytes_sent.value();
      c.packets = conn->packets.value();
      c.records = conn->records.value();
      c.points = conn->points_published.value();
      c.publish_failures = conn->publish_failures.value();
      // Adds up the script errors of all handlers into one number. The cast relies on the Handler
      // values running from 0 to kHandlerCount - 1 without gaps.
      for (size_t h = 0; h < metrics::kHandlerCount; ++h)
        c.script_errors += conn->script_errors(static_cast<metrics::Handler>(h)).value();
      t.connections.push_back(std::move(c));
    }
    s.tables.push_back(std::move(t));
  }
  return s;
}

// Renders the whole page from the snapshot. The page reloads itself every 10 seconds through the
// refresh tag, and the footer states the same interval, so change both together.
std::string StatusHtml(const StatusSnapshot& s) {
  std::string out;
  out.reserve(8192);
  out +=
      "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<meta http-equiv=\"refresh\" content=\"10\">"
      "<title>tcp-client-driver status</title><style>";
  out += kStyle;
  out += "</style></head><body><header><h1>tcp-client-driver";
  if (!s.facts.version.empty()) out += "<small>" + EscapeHtml(s.facts.version) + "</small>";
  out += "</h1><div class=\"facts\">";
  // The header comes before the tables in the output, so the totals over all tables are counted in
  // a pass of their own.
  size_t connections = 0, up = 0;
  for (const auto& t : s.tables) {
    for (const auto& c : t.connections) {
      ++connections;
      if (c.state.state == metrics::LinkState::kConnected) ++up;
    }
  }
  AppendFact(out, "Uptime", EscapeHtml(Age(s.now - s.facts.started)),
             "started " + output::FormatLocalDateTime(s.facts.started));
  // The badge is built in a string of its own because AppendFact takes the value as finished HTML.
  std::string manager;
  AppendBadge(manager, s.facts.manager_connected ? "connected" : "down",
              s.facts.manager_connected ? "connected" : "not connected");
  AppendFact(out, "Manager", manager);
  // The losses appear in the tooltip, the current backlog as the value.
  AppendFact(out, "MQ buffered", Sprintf("%d", s.facts.mq_buffered),
             Sprintf("%d dropped since the start; %d driver logs dropped", s.facts.mq_dropped,
                     s.facts.logs_dropped));
  AppendFact(out, "Tables", Sprintf("%d", s.tables.size()));
  // The alert colour is used as soon as one connection is not up: "3 / 5" is marked, "5 / 5" is
  // not. With no connections at all, 0 < 0 is false and "0 / 0" stays plain.
  AppendFact(out, "Connections up",
             Sprintf("<span class=\"%s\">%d / %d</span>", up < connections ? "alert" : "", up,
                     connections));
  out += "</div></header><main>";
  if (s.tables.empty()) out += "<div class=\"empty\">No device table is running.</div>";
  for (const auto& t : s.tables) AppendTable(out, t, s.now);
  // The links are relative, so they resolve next to the page's own path and also work when the
  // server is reached under a path prefix.
  out += "</main><footer>Generated " + EscapeHtml(output::FormatLocalDateTime(s.now)) +
         " &middot; refreshes every 10 s &middot; <a href=\"status.json\">status.json</a> "
         "&middot; <a href=\"metrics\">metrics</a></footer></body></html>\n";
  return out;
}

// Writes the snapshot as nested objects and arrays. Each Key must be followed by exactly one
// value, and each Begin needs its End in reverse order. The connections also carry the byte and
// packet counts, publish failures and script errors, which the HTML rows leave out.
std::string StatusJson(const StatusSnapshot& s) {
  JsonWriter w;
  w.BeginObject();
  w.Key("version").String(s.facts.version);
  w.Key("started").String(Rfc3339(s.facts.started));
  // Whole seconds, cut and not rounded: 59.9 s gives 59.
  w.Key("uptimeSeconds")
      .Int(std::chrono::duration_cast<std::chrono::seconds>(s.now - s.facts.started).count());
  w.Key("managerConnected").Bool(s.facts.manager_connected);
  w.Key("mq").BeginObject();
  w.Key("buffered").Int(s.facts.mq_buffered).Key("dropped").Int(s.facts.mq_dropped);
  w.Key("logsDropped").Int(s.facts.logs_dropped);
  w.EndObject();
  w.Key("tables").BeginArray();
  for (const auto& t : s.tables) {
    w.BeginObject();
    w.Key("table").String(t.name);
    w.Key("commands").BeginObject();
    w.Key("success").Uint(t.commands_succeeded).Key("failure").Uint(t.commands_failed);
    w.EndObject();
    w.Key("connections").BeginArray();
    for (const auto& c : t.connections) {
      w.BeginObject();
      w.Key("address").String(c.address);
      w.Key("devices").BeginArray();
      for (const auto& d : c.devices) w.String(d);
      w.EndArray();
      w.Key("state").String(metrics::StateName(c.state.state));
      w.Key("since").String(Rfc3339(c.state.since));
      // The key is written before the value is known, so every path after it has to write one
      // value, null included.
      w.Key("lastData");
      WriteWhen(w, c.state.last_data);
      w.Key("lastError");
      if (c.state.last_error) {
        w.BeginObject();
        w.Key("text").String(c.state.last_error->text);
        w.Key("suggestion").String(c.state.last_error->suggestion);
        w.Key("time").String(Rfc3339(c.state.last_error->time));
        w.EndObject();
      } else {
        w.Null();
      }
      w.Key("connects").Uint(c.connects);
      w.Key("bytesReceived").Uint(c.bytes_received);
      w.Key("bytesSent").Uint(c.bytes_sent);
      w.Key("packets").Uint(c.packets);
      w.Key("records").Uint(c.records);
      w.Key("points").Uint(c.points);
      w.Key("publishFailures").Uint(c.publish_failures);
      w.Key("scriptErrors").Uint(c.script_errors);
      w.EndObject();
    }
    w.EndArray();
    w.Key("timers").BeginArray();
    for (const auto& timer : t.timers) {
      w.BeginObject();
      w.Key("name").String(timer.name);
      w.Key("interval").Int(timer.interval_seconds);
      w.Key("enabled").Bool(timer.enabled);
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  std::string text;
  // If the writer reports an error, a small object with the error's text is returned in place of
  // the document, so the caller gets a text either way.
  if (Error err = w.Finish(&text)) return Sprintf("{\"error\":%q}", err.Text());
  return text + "\n";
}

}  // namespace tcd
