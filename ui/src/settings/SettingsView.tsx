export function SettingsView() {
  return <div class="p-6 text-sm text-neutral-500">Loading…</div>;
}
