/*
 * Turns events, logs, table data and warnings into the JSON and topics that are published.
 * Warnings take two steps: `makeWarnSend` and `makeWarnRecoverySend` copy the caller's report into
 * a wire struct with the time already formatted as text, and the `write` overloads then emit it.
 * The current time is passed in as a parameter, so the results depend on the arguments and the
 * local time zone. The functions share no mutable state of their own.
 */
#include "framework/reports.h"

#include <ctime>

#include <fmt/format.h>

namespace udpdrv {

using std::chrono::system_clock;

// The key strings are the wire format and are independent of the member names, so renaming a
// member leaves the message unchanged. The time goes out as the stored number, not as text.
void write(json::Writer& w, const Event& e) {
  w.beginObject();
  w.field("table", e.Table);
  w.field("id", e.ID);
  w.field("eventId", e.EventID);
  w.field("time", e.UnixTime);
  w.field("data", e.Data);
  w.endObject();
}

void write(json::Writer& w, const Log& l) {
  w.beginObject();
  w.field("serialNo", l.SerialNo);
  w.field("status", l.Status);
  w.field("time", l.UnixTime);
  w.field("desc", l.Desc);
  w.endObject();
}

void write(json::Writer& w, const TableData& t) {
  w.beginObject();
  w.field("table", t.TableID);
  w.field("id", t.ID);
  w.field("data", t.Data);
  w.endObject();
}

namespace {

int64_t unixSeconds(system_clock::time_point t) {
  // Floor rounds towards the past, also before 1970: half a second before the epoch gives -1,
  // where a plain cast would give 0.
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

ZonedTime ZonedTime::local(system_clock::time_point t) {
  const std::time_t secs = static_cast<std::time_t>(unixSeconds(t));
  std::tm tm{};
  localtime_r(&secs, &tm);
  // The offset is the one in force at `t` itself, in seconds east of UTC, so daylight saving time
  // is accounted for.
  return {t, std::chrono::seconds(tm.tm_gmtoff)};
}

std::string formatRFC3339(const ZonedTime& t) {
  // Adding the offset first lets gmtime_r yield the wall clock of that zone: time 0 with offset
  // 28800 gives "1970-01-01T08:00:00+08:00". Fractions of a second are dropped.
  const std::time_t shifted = static_cast<std::time_t>(unixSeconds(t.time) + t.offset.count());
  std::tm tm{};
  gmtime_r(&shifted, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  const int64_t off = t.offset.count();
  if (off == 0) return out + "Z";
  // Offsets with seconds (old local mean times) show hours and minutes only.
  const int64_t mins = (off < 0 ? -off : off) / 60;
  // The sign is written separately because dividing a negative offset would put a minus in both
  // parts. For -12600, `mins` is 210 and the result ends in "-03:30".
  return out + fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', mins / 60, mins % 60);
}

// Local time with no offset in the text, so a reader has to know the zone of this machine.
std::string formatLogTime(system_clock::time_point t) {
  const std::time_t secs = static_cast<std::time_t>(unixSeconds(t));
  std::tm tm{};
  localtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

WarnSend makeWarnSend(const Warn& warn, const std::string& tableId, system_clock::time_point now) {
  WarnSend s;
  s.ID = warn.ID;
  s.Table.ID = tableId;
  s.TableData.ID = warn.TableDataId;
  s.Level = warn.Level;
  s.Ruleid = warn.Ruleid;
  s.Fields = warn.Fields;
  s.WarningType = warn.WarningType;
  s.Processed = warn.Processed;
  // A warning without a time of its own is stamped with `now` in the local zone; a given time
  // keeps its own offset.
  s.Time = formatRFC3339(warn.Time ? *warn.Time : ZonedTime::local(now));
  s.Alert = warn.Alert;
  s.Status = warn.Status;
  s.Handle = warn.Handle;
  s.Desc = warn.Desc;
  return s;
}

WarnRecoverySend makeWarnRecoverySend(const WarnRecovery& recovery, system_clock::time_point now) {
  WarnRecoverySend s;
  s.ID = recovery.ID;
  s.Data.Time = formatRFC3339(recovery.Data.Time ? *recovery.Data.Time : ZonedTime::local(now));
  s.Data.Fields = recovery.Data.Fields;
  return s;
}

void write(json::Writer& w, const WarnTag& t) {
  w.beginObject();
  // The tag's members go straight into this object, with "value" beside them, not into a nested
  // "tag" object.
  writeTagMembers(w, t.Tag);
  w.key("value");
  writeFieldValue(w, t.Value);
  w.endObject();
}

void write(json::Writer& w, const Table& t) {
  w.beginObject();
  w.field("id", t.ID);
  w.endObject();
}

void write(json::Writer& w, const WarnSend& s) {
  w.beginObject();
  w.field("id", s.ID);
  w.field("table", s.Table);
  w.field("tableData", s.TableData);
  w.field("level", s.Level);
  w.field("ruleid", s.Ruleid);
  w.field("fields", s.Fields);
  w.field("type", s.WarningType);
  w.field("processed", s.Processed);
  w.field("time", s.Time);
  w.field("alert", s.Alert);
  w.field("status", s.Status);
  w.field("handle", s.Handle);
  w.field("desc", s.Desc);
  w.endObject();
}

void write(json::Writer& w, const WarnRecoveryDataSend& d) {
  w.beginObject();
  w.field("recoveryTime", d.Time);
  w.field("recoveryFields", d.Fields);
  w.endObject();
}

void write(json::Writer& w, const WarnRecoverySend& s) {
  w.beginObject();
  w.field("id", s.ID);
  w.field("data", s.Data);
  w.endObject();
}

Result<std::string> encodeLogPayload(const json::Json& message, system_clock::time_point now) {
  json::Writer w;
  w.beginObject();
  w.field("message", message);
  w.field("time", formatLogTime(now));
  w.endObject();
  // An encoding failure comes back through the result. The writer is moved from here and must not
  // be used afterwards.
  return std::move(w).result();
}

std::vector<std::string> pointTopic(const std::string& project, const std::string& tableId,
                                    const std::string& deviceId) {
  // `DataReporter::writePointToTable` fills in the same four parts itself to reuse its strings, so
  // a change here must be made there too.
  return {"data", project, tableId, deviceId};
}

std::vector<std::string> warningTopic(const std::string& project, const std::string& tableId,
                                      const std::string& deviceId) {
  return {"warningStorage", project, tableId, deviceId};
}

std::vector<std::string> warningRecoveryTopic(const std::string& project,
                                              const std::string& tableId,
                                              const std::string& deviceId) {
  return {"warningUpdate", project, tableId, deviceId};
}

std::vector<std::string> logTopic(const std::string& project, std::string_view level,
                                  const std::string& tableId, const std::string& deviceId) {
  // Has five parts, unlike the other topics: the level sits between project and table, so the
  // table and device are one position further along.
  return {"logs", project, std::string(level), tableId, deviceId};
}

}  // namespace udpdrv
