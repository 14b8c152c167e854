#include "framework/reports.h"

namespace udpdrv {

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

}  // namespace udpdrv
