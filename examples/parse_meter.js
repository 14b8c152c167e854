// Parse script of the demo: a 16-byte frame from an environment meter.
//
//   offset  size  field
//   0       2     magic 0xAA55
//   2       2     meter number (uint16, big endian)
//   4       4     temperature x 100 (int32)
//   8       2     humidity x 10 (uint16)
//   10      4     pressure in Pa (uint32)
//   14      2     spare
//
// Meter n reports as the device whose custom id is "meter-n". Every frame is
// acknowledged to its sender with the count of frames seen from that meter,
// kept in the meter's device context.
function handler(client, data) {
  if (data.length !== 16 || data.readUInt16BE(0) !== 0xaa55) {
    logger.Warn('not a meter frame from ' + client.remoteAddr + ': ' + data.toString('hex'));
    return undefined;
  }
  var id = 'meter-' + data.readUInt16BE(2);
  var counter = client.getDeviceContext(id);
  var frames = (counter.get('frames') || 0) + 1;
  counter.put('frames', frames);
  client.send(Buffer.from('ACK ' + id + ' #' + frames));
  return [{
    id: id,
    values: {
      temperature: data.readInt32BE(4),
      humidity: data.readUInt16BE(8),
      pressure: data.readUInt32BE(10),
      frames: frames
    }
  }];
}
