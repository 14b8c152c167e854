'use strict';
// The Node.js reference of the throughput bench: the UDP-to-MQTT bridge a
// user would write in an afternoon instead of running udp-driver. A dgram
// socket, the mqtt package, the same parse script the driver runs (its
// `handler(client, data)`), and for each result one JSON message of the
// driver's shape on the driver's topic at QoS 0.
//
//   node bridge.js --port 9000 --mqtt 127.0.0.1:1883 --config bridge.json
//                  --script parse_sensor.js [--read-buffer 4194304]
//
// bridge.json: {"project": ..., "table": ..., "devices": {"<custom id>":
// "<device id>", ...}, "tags": [<the instance's tags>]}. A tag's tagValue
// scales the raw value linearly and its fixed rounds it, as the driver
// does (in plain doubles here). Prints "ready" once it listens and is
// connected; SIGTERM or SIGINT ends it.

const dgram = require('node:dgram');
const fs = require('node:fs');
const mqtt = require('mqtt');

function parseArgs(argv) {
  const out = { readBuffer: 4 << 20 };
  for (let i = 0; i < argv.length; i += 2) {
    const key = argv[i].replace(/^--/, '').replace(/-(.)/g, (_, c) => c.toUpperCase());
    out[key] = argv[i + 1];
  }
  for (const need of ['port', 'mqtt', 'config', 'script']) {
    if (out[need] === undefined) {
      console.error(`bridge: --${need} is required`);
      process.exit(2);
    }
  }
  out.port = Number(out.port);
  out.readBuffer = Number(out.readBuffer);
  return out;
}

const opts = parseArgs(process.argv.slice(2));
const config = JSON.parse(fs.readFileSync(opts.config, 'utf8'));

// The parse script with the logger it expects.
const logger = {
  Debug: () => {},
  Info: (m) => console.log('INFO', m),
  Warn: (m) => console.error('WARN', m),
  Error: (m) => console.error('ERROR', m),
};
const handler = new Function('logger', `${fs.readFileSync(opts.script, 'utf8')}\nreturn handler;`)(
  logger,
);

// Each tag as a function of the raw value; the fields in the driver's
// order (keys sorted).
const tags = config.tags
  .map((t) => {
    const tv = t.tagValue;
    const scaled =
      tv && tv.maxRaw !== tv.minRaw
        ? (raw) =>
            ((raw - tv.minRaw) * (tv.maxValue - tv.minValue)) / (tv.maxRaw - tv.minRaw) +
            tv.minValue
        : (raw) => raw;
    const p = t.fixed !== undefined ? 10 ** t.fixed : 0;
    const convert = p ? (raw) => Math.round(scaled(raw) * p) / p : scaled;
    return { id: t.id, convert };
  })
  .sort((a, b) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
const devices = new Map(Object.entries(config.devices));
const topicPrefix = `data/${config.project}/${config.table}/`;

const [mqttHost, mqttPort] = opts.mqtt.split(':');
const client = mqtt.connect({
  host: mqttHost,
  port: Number(mqttPort),
  protocolVersion: 4,
  clean: true,
  keepalive: 60,
  reconnectPeriod: 1000,
});
client.on('error', (err) => console.error('mqtt:', err.message));

let failures = 0;
function failed(what, err) {
  if (failures++ === 0) console.error(`bridge: ${what}: ${err && err.message ? err.message : err}`);
}
process.on('exit', () => {
  if (failures > 1) console.error(`bridge: ${failures} failures`);
});

const socket = dgram.createSocket({ type: 'udp4', recvBufferSize: opts.readBuffer });
socket.on('message', (data, rinfo) => {
  let results;
  try {
    results = handler({ remoteAddr: `${rinfo.address}:${rinfo.port}` }, data);
  } catch (err) {
    failed('parse script', err);
    return;
  }
  if (!Array.isArray(results)) return;
  const time = Date.now();
  for (const r of results) {
    const id = devices.get(r.id);
    if (id === undefined || !r.values) continue;
    const fields = {};
    let any = false;
    for (const t of tags) {
      const raw = r.values[t.id];
      if (typeof raw !== 'number') continue;
      fields[t.id] = t.convert(raw);
      any = true;
    }
    if (!any) continue;
    const body = JSON.stringify({ id, cid: '', source: 'device', fields, time, fieldTypes: {} });
    // QoS 0: nothing to wait for; a failed write shows as the client's error.
    client.publish(topicPrefix + id, body, { qos: 0 });
  }
});
socket.on('error', (err) => {
  console.error('udp:', err.message);
  process.exit(1);
});

let bound = false;
let connected = false;
function readyOnce() {
  if (!bound || !connected || readyOnce.done) return;
  readyOnce.done = true;
  console.log(`ready port=${opts.port} rcvbuf=${socket.getRecvBufferSize()}`);
}
client.on('connect', () => {
  connected = true;
  readyOnce();
});
socket.bind(opts.port, '127.0.0.1', () => {
  bound = true;
  readyOnce();
});

function stop() {
  socket.close();
  client.end(false, () => process.exit(0));
  setTimeout(() => process.exit(0), 2000).unref();
}
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
