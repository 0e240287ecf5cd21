// Drives the page-side API from inside a page and reports what it saw.
const api = window.__TUNEWELL__;
const results = {};
const settle = (promise) =>
  promise.then((value) => ({ ok: true, value }), (error) => ({ ok: false, error }));

results.label = api.label;
results.keys = Object.keys(api).sort().join(",");
results.echo = await settle(api.invoke("echo", { x: 1, s: "é" }));
results.noArgs = await settle(api.invoke("echo"));
results.nothing = await settle(api.invoke("nothing"));
results.unknown = await settle(api.invoke("nope"));
results.autostart = await settle(api.invoke("plugin:autostart|is_enabled"));
results.denied = await settle(api.invoke("plugin:autostart|enable"));
results.badPlugin = await settle(api.invoke("plugin:other|x"));
results.pings = [];
const unlisten = await api.listen("ping", (payload) => results.pings.push(payload));
await api.invoke("emit_ping", { n: 1 });
await new Promise((resolve) => setTimeout(resolve, 300));
unlisten();
await api.invoke("emit_ping", { n: 2 });
await new Promise((resolve) => setTimeout(resolve, 300));
const framed = new Promise((resolve) =>
  window.addEventListener("message", (event) => resolve(event.data.framed)));
const frame = document.createElement("iframe");
frame.setAttribute("sandbox", "allow-scripts");
frame.src = "/frame.html";
document.body.appendChild(frame);
results.framed = await Promise.race([framed, new Promise((r) => setTimeout(() => r("no answer"), 5000))]);
results.missing = (await fetch("/missing.js")).status;
results.css = (await fetch("/style.css")).headers.get("content-type");
location.href = "https://example.com/";
await new Promise((resolve) => setTimeout(resolve, 500));
results.stayed = location.origin;
document.getElementById("out").textContent = JSON.stringify(results, null, 2);
await api.invoke("report", { results });
