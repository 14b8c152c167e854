// Parse script of the throughput bench, 16-value variant: a 40-byte frame
// from a sensor with many readings (bench/throughput/frame.h, kSensor16).
//
//   offset  size  field
//   0       2     sensor number (uint16)
//   2       4     temperature x 100 (int32)
//   6       2     humidity x 10 (uint16)
//   8       2     pressure x 100 (uint16)
//   10      4     flow x 10 (int32)
//   14      1     valve (uint8)
//   15      1     state (uint8)
//   16      4     power (float)
//   20      4     energy x 10 (uint32)
//   24      2     voltage x 10 (uint16)
//   26      2     current x 100 (int16)
//   28      4     frequency (float)
//   32      2     rpm (uint16)
//   34      1     alarm (uint8)
//   35      1     mode (int8)
//   36      2     level x 10 (uint16)
//   38      1     battery (uint8)
//   39      1     padding
//
// All big endian. Sensor n reports as the device whose custom id is
// "sensor-n"; the tags scale the raw values.
function handler(client, data) {
  if (data.length !== 40) {
    logger.Warn('not a sensor frame from ' + client.remoteAddr + ': ' + data.toString('hex'));
    return undefined;
  }
  return [{
    id: 'sensor-' + data.readUInt16BE(0),
    values: {
      temperature: data.readInt32BE(2),
      humidity: data.readUInt16BE(6),
      pressure: data.readUInt16BE(8),
      flow: data.readInt32BE(10),
      valve: data.readUInt8(14),
      state: data.readUInt8(15),
      power: data.readFloatBE(16),
      energy: data.readUInt32BE(20),
      voltage: data.readUInt16BE(24),
      current: data.readInt16BE(26),
      frequency: data.readFloatBE(28),
      rpm: data.readUInt16BE(32),
      alarm: data.readUInt8(34),
      mode: data.readInt8(35),
      level: data.readUInt16BE(36),
      battery: data.readUInt8(38)
    }
  }];
}
