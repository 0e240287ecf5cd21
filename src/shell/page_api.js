// The page side of the shell's bridge: one function expression, which the
// shell runs in each window's top frame before any page script as
//
//   const install = <this file>
//   install(window, { label, handler, key });
//
// and it defines window.__TUNEWELL__ = { label, invoke, listen }: nothing
// else is added to the page's globals.
//
// A call is a script message to the shell's handler. The shell answers a
// call with its value (any JSON value, never undefined), or fails it with
// its error text; a call answered with undefined is one the shell dropped.
// Events are pushed into the page by the shell, through the entry kept
// under Symbol.for("tunewell.deliver"), once the page has first listened.
(function install(window, config) {
  "use strict";
  const { label, handler, key } = config;
  // Captured before any page script runs, so a page cannot swap them.
  const messages = window.webkit.messageHandlers[handler];
  const post = messages.postMessage.bind(messages);
  const setTimeout = window.setTimeout.bind(window);
  const report = window.console.error.bind(window.console);
  // Names this instance of the script: a reload makes a new one, and the
  // shell pushes events to the instance that listened last.
  const realm = Array.from(window.crypto.getRandomValues(new Uint32Array(4)), (n) =>
    n.toString(16).padStart(8, "0"),
  ).join("");
  // The text of the page that a reload replaced gets for its calls.
  const RELOADED = "the page was reloaded";
  const DROPPED = "request dropped";

  // The engine rejects with an Error whose message is the shell's text, or
  // (in some versions) with the text itself.
  const failureText = (failure) => {
    if (typeof failure === "string") return failure;
    if (failure && typeof failure.message === "string") return failure.message;
    return String(failure);
  };

  const call = (message) =>
    post(JSON.stringify({ ...message, key, realm })).then(
      (value) => {
        if (value === undefined) throw DROPPED;
        return value;
      },
      (failure) => {
        throw failureText(failure);
      },
    );

  const listeners = new Map();

  // Runs each event's listeners; true when the events were for this
  // instance of the script (the shell keeps them for the next one if not).
  const deliver = (to, text) => {
    if (to !== realm) return false;
    for (const [event, payload] of JSON.parse(text)) {
      for (const listener of [...(listeners.get(event) || [])]) {
        try {
          listener(payload);
        } catch (error) {
          report(error);
        }
      }
    }
    return true;
  };

  // Events wait in the shell until the page first listens (and the rest of
  // that turn's listeners are in), so none reaches a page with no listener.
  let listening = false;
  const startListening = () =>
    call({ kind: "listen" }).catch((failure) => {
      if (failure !== RELOADED) setTimeout(startListening, 1000);
    });

  const api = {
    label,
    invoke(command, args) {
      return call({ kind: "invoke", command: String(command), args: args === undefined ? {} : args });
    },
    listen(event, listener) {
      const name = String(event);
      if (!listeners.has(name)) listeners.set(name, new Set());
      const entry = (payload) => listener(payload);
      listeners.get(name).add(entry);
      if (!listening) {
        listening = true;
        setTimeout(startListening, 0);
      }
      return Promise.resolve(() => {
        listeners.get(name).delete(entry);
      });
    },
  };
  Object.defineProperty(api, Symbol.for("tunewell.deliver"), { value: deliver });
  Object.defineProperty(window, "__TUNEWELL__", {
    value: Object.freeze(api),
    writable: false,
    configurable: false,
  });
});
