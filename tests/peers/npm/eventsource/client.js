// Reads one Server-Sent Events stream with the eventsource package and prints every event it
// delivers as one JSON line: {"type", "data", "lastEventId"}; connection errors as {"error"}.
// Usage: node client.js <url> [event names, comma separated] ; BRENVO_SSE_AUTH sets the
// Authorization header. It never reconnects: the first error ends it.
const EventSource = require("eventsource");

const [url, names = "config_reloaded,lifecycle_changed,device_changed,telemetry"] = process.argv.slice(2);
const headers = process.env.BRENVO_SSE_AUTH ? { Authorization: process.env.BRENVO_SSE_AUTH } : {};
const source = new EventSource(url, { headers });
const print = (obj) => process.stdout.write(JSON.stringify(obj) + "\n");

for (const name of names.split(",")) {
  source.addEventListener(name, (e) => print({ type: e.type, data: e.data, lastEventId: e.lastEventId }));
}
source.onmessage = (e) => print({ type: "message", data: e.data, lastEventId: e.lastEventId });
source.onopen = () => print({ open: true });
source.onerror = (e) => {
  print({ error: e.message || "stream error", status: e.status || null });
  source.close();
  process.exit(0);
};
