// Parse script of the throughput bench: a 16-byte frame from a sensor.
//
//   offset  size  field
//   0       2     sensor number (uint16, big endian)
//   2       4     temperature x 100 (int32)
//   6       2     humidity x 10 (uint16)
//   8       8     padding
//
// Sensor n reports as the device whose custom id is "sensor-n"; the tags
// scale the raw values.
function handler(client, data) {
  if (data.length !== 16) {
    logger.Warn('not a sensor frame from ' + client.remoteAddr + ': ' + data.toString('hex'));
    return undefined;
  }
  return [{
    id: 'sensor-' + data.readUInt16BE(0),
    values: {
      temperature: data.readInt32BE(2),
      humidity: data.readUInt16BE(6)
    }
  }];
}
