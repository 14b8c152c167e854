// Reports a driver makes besides data points: events, command run logs and
// record updates (sent to the driver manager through the link's unary
// calls), and warnings, warning recoveries and log lines (published on the
// message queue, where the platform consumes them). Members in declaration
// order are their JSON form.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "model/records.h"

namespace udpdrv {

// An event raised by a driver.
struct Event {
  std::string Table;     // "table": table id
  std::string ID;        // "id": device id
  std::string EventID;   // "eventId"
  int64_t UnixTime = 0;  // "time": passed through unchanged
  json::Json Data;       // "data": any value
};

// The run log of one command.
struct Log {
  std::string SerialNo;  // "serialNo": the command's serial number
  std::string Status;    // "status"
  int64_t UnixTime = 0;  // "time"
  std::string Desc;      // "desc"
};

// A record reference with the values to store.
struct TableData {
  std::string TableID;  // "table"
  std::string ID;       // "id": record id
  json::Json Data;      // "data": an object of values
};

void write(json::Writer& w, const Event& e);
void write(json::Writer& w, const Log& l);
void write(json::Writer& w, const TableData& t);

// ---- warnings and recoveries -------------------------------------------------

// A point in time and the zone offset it is shown with. The platform reads
// warning times as RFC 3339 text, so the offset travels with the time.
struct ZonedTime {
  std::chrono::system_clock::time_point time;
  std::chrono::seconds offset{0};  // east of UTC

  // `t` with the offset the local zone has at that moment.
  static ZonedTime local(
      std::chrono::system_clock::time_point t = std::chrono::system_clock::now());
  static ZonedTime utc(std::chrono::system_clock::time_point t) { return {t, {}}; }
};

// "2024-05-01T08:30:00+08:00": whole seconds, "Z" when the offset is zero.
std::string formatRFC3339(const ZonedTime& t);
// Local time as log payloads carry it: "2024-05-01 08:30:00".
std::string formatLogTime(std::chrono::system_clock::time_point t);

// A data point with its value. The tag is embedded: its members stand
// directly in the JSON object, followed by "value".
struct WarnTag {
  udpdrv::Tag Tag;
  FieldValue Value;  // "value"
};

// A warning raised by a driver.
struct Warn {
  std::string ID;           // "id"
  std::string TableId;      // "tableId": empty means resolved from the device caches
  std::string TableDataId;  // "tableDataId": device (record) id; required
  std::string Level;        // "level"
  std::string Ruleid;       // "ruleid"
  std::optional<std::vector<WarnTag>> Fields;           // "fields"
  std::optional<std::vector<std::string>> WarningType;  // "type"
  std::string Processed;                                // "processed"
  std::optional<ZonedTime> Time;                        // "time": unset means now
  bool Alert = false;                                   // "alert"
  std::string Status;                                   // "status"
  bool Handle = false;                                  // "handle"
  std::string Desc;                                     // "desc"
};

struct Table {
  std::string ID;  // "id"
};

// The published form of a warning.
struct WarnSend {
  std::string ID;                                       // "id"
  udpdrv::Table Table;                                  // "table"
  udpdrv::TableData TableData;                          // "tableData": only the id is filled
  std::string Level;                                    // "level"
  std::string Ruleid;                                   // "ruleid"
  std::optional<std::vector<WarnTag>> Fields;           // "fields"
  std::optional<std::vector<std::string>> WarningType;  // "type"
  std::string Processed;                                // "processed"
  std::string Time;                                     // "time": RFC 3339
  bool Alert = false;                                   // "alert"
  std::string Status;                                   // "status"
  bool Handle = false;                                  // "handle"
  std::string Desc;                                     // "desc"
};

struct WarnRecoveryData {
  std::optional<ZonedTime> Time;               // "recoveryTime": unset means now
  std::optional<std::vector<WarnTag>> Fields;  // "recoveryFields"
};

// The recovery of one or more warnings.
struct WarnRecovery {
  std::vector<std::string> ID;  // "id": warning ids, at least one
  WarnRecoveryData Data;        // "data"
};

struct WarnRecoveryDataSend {
  std::string Time;                            // "recoveryTime": RFC 3339
  std::optional<std::vector<WarnTag>> Fields;  // "recoveryFields"
};

struct WarnRecoverySend {
  std::vector<std::string> ID;  // "id"
  WarnRecoveryDataSend Data;    // "data"
};

// The published form of `warn` under `tableId`, its time (now when unset)
// as RFC 3339 text.
WarnSend makeWarnSend(const Warn& warn, const std::string& tableId,
                      std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
WarnRecoverySend makeWarnRecoverySend(
    const WarnRecovery& recovery,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

void write(json::Writer& w, const WarnTag& t);
void write(json::Writer& w, const Table& t);
void write(json::Writer& w, const WarnSend& s);
void write(json::Writer& w, const WarnRecoveryDataSend& d);
void write(json::Writer& w, const WarnRecoverySend& s);

// ---- log lines for the platform -----------------------------------------------

// {"message":<message as JSON>,"time":"YYYY-MM-DD hh:mm:ss"} in local time;
// the message keeps its kind (a text is a string, a number a number). A
// message with no JSON form (NaN) fails with the encoder's error.
Result<std::string> encodeLogPayload(const json::Json& message,
                                     std::chrono::system_clock::time_point now);

// ---- topics ------------------------------------------------------------------

// Topic parts of the reports published on the message queue; over MQTT
// they read data/<project>/<table>/<device> and so on.
std::vector<std::string> pointTopic(const std::string& project, const std::string& tableId,
                                    const std::string& deviceId);
std::vector<std::string> warningTopic(const std::string& project, const std::string& tableId,
                                      const std::string& deviceId);
std::vector<std::string> warningRecoveryTopic(const std::string& project,
                                              const std::string& tableId,
                                              const std::string& deviceId);
// `level` is "debug", "info", "warn" or "error".
std::vector<std::string> logTopic(const std::string& project, std::string_view level,
                                  const std::string& tableId, const std::string& deviceId);

}  // namespace udpdrv
