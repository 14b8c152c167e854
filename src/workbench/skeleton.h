// `udp-driver script init <dir>`: a small, working starting point for a
// new device's parse script, which `script run` passes as written:
//
//   parse.js      a handler that checks a frame's length and CRC-16/Modbus
//                 and returns one result
//   instance.json one table, two devices with custom ids, tags with scaling,
//                 `fixed` and a range rule; parseHandler holds parse.js
//   records.json  the two devices' records, as the platform serves them
//   frames.txt    frames with what each must do
//
// Existing files are never overwritten.
#pragma once

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

namespace udpdrv::workbench {

struct SkeletonFile {
  std::string name;
  std::string text;
};

// The files, in the order they are written.
std::vector<SkeletonFile> skeletonFiles();

// Writes the files into `dir` (created when missing) and says what to run
// next; returns the exit status: 0, or 2 when a file exists already or
// cannot be written (nothing is written then, or what was is named).
int writeSkeleton(const std::filesystem::path& dir, std::ostream& out, std::ostream& err);

}  // namespace udpdrv::workbench
