// Reports a driver sends to the driver manager through the link's unary
// calls: events, command run logs and record updates. Members in
// declaration order are their JSON form.
#pragma once

#include <cstdint>
#include <string>

#include "common/json.h"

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

}  // namespace udpdrv
