// Answers every "tick" event with a command, so that replies and events
// cross the quiet spells the test program leaves between ticks; reloads
// itself when the program says so and reports what it saw.
const api = window.__TUNEWELL__;
const probe = api.label === "probe";
const state = JSON.parse(
  sessionStorage.getItem("idle") || '{"loads":0,"ticks":0,"echoes":0,"bad":0,"late":0}');
state.loads += 1;
const save = () => sessionStorage.setItem("idle", JSON.stringify(state));
save();
await api.listen("tick", async (payload) => {
  state.ticks += 1;
  // A call answered long after it was made, past a quiet spell.
  if (probe && payload.n === 1) {
    api.invoke("late", { n: payload.n }).then((answer) => {
      if (answer && answer.n === payload.n && answer.late === true) state.late += 1;
      else state.bad += 1;
      save();
    }, () => { state.bad += 1; save(); });
  }
  await api.invoke("note", { got: payload.n, loads: state.loads });
  // A burst of calls right after the quiet spell, as a panel shown again
  // polls several things at once.
  const answers = await Promise.all(Array.from({ length: 50 }, (_, i) =>
    api.invoke("echo", { n: payload.n, i, text: "x".repeat(i) })));
  if (answers.every((answer, i) => answer.n === payload.n && answer.i === i)) state.echoes += 1;
  else state.bad += 1;
  save();
  if (!probe) return;
  if (payload.reload) location.reload();
  if (payload.last) await api.invoke("report", state);
});
await api.invoke("ready", { loads: state.loads });
