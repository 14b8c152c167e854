/*
 * Holds the text of a four-file starter project and writes it into a directory. Three texts are
 * constants; the instance JSON is built on demand and embeds the script constant, so both outputs
 * carry the same script. The texts depend on each other: the ids the script returns, the custom
 * ids and scaling in the instance, the record keys and the expected results in the frames must
 * change together. Writing looks for all target names before it touches the directory, then stops
 * at the first file that fails.
 */
#include "workbench/skeleton.h"

#include <fstream>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace udpdrv::workbench {
namespace {

constexpr const char* kParseScript =
    R"~(// Parse script for a Modbus-style reply with two registers. Change the
// layout below to your device's, then run the frames in frames.txt:
//
//   udp-driver script run --instance instance.json --script parse.js \
//       --records records.json --file frames.txt
//
//   offset  size  field
//   0       1     device address (1..247)
//   1       1     function code 0x03
//   2       1     byte count: 4
//   3       2     register 1: temperature x 10 (int16, big endian)
//   5       2     register 2: humidity x 10 (uint16, big endian)
//   7       2     CRC-16/Modbus of bytes 0..6, low byte first
//
// Address n reports as the device whose custom id is "sensor-n"; the tags
// in instance.json scale the raw register values.
function handler(client, data) {
  if (data.length !== 9 || data[1] !== 0x03 || data[2] !== 4) {
    logger.Warn('not a two-register reply: ' + data.toString('hex'));
    return [];  // nothing to report: dropped, with the log line above
  }
  var expected = crc.checksumModbus(data.slice(0, 7));
  var received = data.readUInt16LE(7);
  if (expected !== received) {
    logger.Warn('CRC mismatch: frame has ' + received.toString(16) + ', computed ' +
                expected.toString(16));
    return [];
  }
  return [{
    id: 'sensor-' + data[0],
    values: {
      temperature: data.readInt16BE(3),
      humidity: data.readUInt16BE(5)
    }
  }];
}
)~";

// The key "sensors" and the ids s1 and s2 must equal the table and device ids set in instanceText.
constexpr const char* kRecords = R"~({
  "sensors": [
    {"id": "s1", "name": "Line 1"},
    {"id": "s2", "name": "Line 2"}
  ]
}
)~";

// The expected values follow from the tags in instanceText, which map raw 0..1000 to 0..100. In
// the first frame 00 eb is 235, hence 23.5, and 01 c8 is 456, hence 45.6. In the second, ff ce is
// -50 as a signed number; it lies below minRaw and is still expected to scale, to -5.
constexpr const char* kFrames =
    R"~(# Frames for parse.js, each with what it must do. Run them after every
# change to the script:
#
#   udp-driver script run --instance instance.json --script parse.js \
#       --records records.json --file frames.txt
#
# One frame per line in hex; "expect" lines under a frame are checked
# against what it did (members not named, such as "time", are not checked).

# Sensor 1: 23.5 °C, 45.6 %.
01 03 04 00 eb 01 c8 8a 01
expect message data/plant/sensors/s1 {"id": "s1", "fields": {"temperature": 23.5, "humidity": 45.6}}
expect no error

# Sensor 2 below zero: -5.0 °C, 80.0 %.
02 03 04 ff ce 03 20 99 f0
expect message data/plant/sensors/s2 {"fields": {"temperature": -5, "humidity": 80}}

# Sensor 2 at 71.2 °C: above the range rule's 60 °C, so published at 60.
02 03 04 02 c8 01 2c 49 38
expect message data/plant/sensors/s2 {"fields": {"temperature": 60, "humidity": 30}}

# A frame whose CRC does not match is dropped with a log line.
01 03 04 00 eb 01 c8 8b 00
expect no message
expect log CRC mismatch
expect no error

# Address 9 is no configured device.
09 03 04 00 64 00 64 33 c7
expect no message
expect error sensor-9
)~";

// The instance a driver start would receive, with the script inside; built
// here so that parse.js is the one copy of the script.
std::string instanceText() {
  using Json = nlohmann::ordered_json;
  auto tag = [](const char* id, const char* name) {
    return Json{{"id", id},
                {"name", name},
                {"tagValue", {{"minValue", 0}, {"maxValue", 100}, {"minRaw", 0}, {"maxRaw", 1000}}},
                {"fixed", 1}};
  };
  Json temperature = tag("temperature", "温度");
  // Has to be set before `instance` is built below, because the tag is copied into the table's
  // array there. Only temperature gets a range: raw 712 scales to 71.2, which the frames expect to
  // come out as 60.
  temperature["range"] = {
      {"method", "valid"}, {"minValue", -20}, {"maxValue", 60}, {"active", "boundary"}};
  // customId is the link to the script: a frame from address 1 returns the id "sensor-1", which
  // selects the device s1.
  auto device = [](const char* id, const char* customId) {
    return Json{{"id", id}, {"device", {{"settings", {{"customID", customId}}}}}};
  };
  // The JSON library turns a braced list into an object when each element is a two-item list
  // starting with a string. Json::array states outright which lists are arrays.
  Json instance = {
      {"id", "my-udp"},
      {"name", "my first UDP driver"},
      {"driverType", "udp-server"},
      {"device",
       {{"settings",
         {{"allowMultiTables", false}, {"writeTimeout", 1000}, {"parseHandler", kParseScript}}}}},
      {"tables",
       Json::array(
           {{{"id", "sensors"},
             {"project", "plant"},
             {"device",
              {{"tags", Json::array({temperature, tag("humidity", "湿度")})},
               {"settings", {{"fields", "name"}}}}},
             {"devices", Json::array({device("s1", "sensor-1"), device("s2", "sensor-2")})}}})}};
  // Without ASCII escaping the Chinese tag names stay readable in the file. Quotes and newlines of
  // the embedded script are escaped by dump.
  return instance.dump(2, ' ', /*ensure_ascii=*/false) + "\n";
}

}  // namespace

std::vector<SkeletonFile> skeletonFiles() {
  return {{"parse.js", kParseScript},
          {"instance.json", instanceText()},
          {"records.json", kRecords},
          {"frames.txt", kFrames}};
}

int writeSkeleton(const std::filesystem::path& dir, std::ostream& out, std::ostream& err) {
  const std::vector<SkeletonFile> files = skeletonFiles();
  std::error_code ec;
  for (const SkeletonFile& f : files) {
    // All names are tested before the first write, so one clash leaves the other files unwritten
    // too. The error_code form reports trouble without throwing.
    if (std::filesystem::exists(dir / f.name, ec)) {
      err << fmt::format("{} exists already: nothing is written (init never overwrites)\n",
                         (dir / f.name).string());
      return 2;
    }
  }
  // Creates missing parents as well; a directory that is already there is no error.
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    err << fmt::format("cannot create {}: {}\n", dir.string(), ec.message());
    return 2;
  }
  for (const SkeletonFile& f : files) {
    const std::filesystem::path path = dir / f.name;
    std::ofstream file(path, std::ios::binary);
    file << f.text;
    // Closing flushes the buffer, so a failure such as a full disk shows in the stream state only
    // after this. Files written earlier stay, and each was named on `out`.
    file.close();
    if (!file) {
      err << fmt::format("cannot write {}\n", path.string());
      return 2;
    }
    out << fmt::format("wrote {}\n", path.string());
  }
  const std::string d = dir.string();
  out << fmt::format(
      "\nnext: edit {0}/parse.js for your device's frames, put its frames into {0}/frames.txt, "
      "and run\n"
      "  udp-driver script run --instance {0}/instance.json --script {0}/parse.js \\\n"
      "      --records {0}/records.json --file {0}/frames.txt\n"
      "When it passes, the script goes into instance.json's parseHandler (a JSON string).\n",
      d);
  return 0;
}

}  // namespace udpdrv::workbench
