export function MixerView() {
  return <div class="p-3 text-sm">Now playing</div>;
}
