import { useRef, useState } from "preact/hooks";
import { formatTime } from "../format";

/** Position, a seek slider and the duration; seeks when the slider is let go. */
export function PositionBar(props: {
  position: number;
  duration: number;
  enabled: boolean;
  onSeek: (positionMs: number) => void;
}) {
  const [dragged, setDragged] = useState<number | null>(null);
  const draggedRef = useRef<number | null>(null);
  const drag = (value: number | null) => {
    draggedRef.current = value;
    setDragged(value);
  };
  const commit = () => {
    if (draggedRef.current != null) props.onSeek(draggedRef.current);
    drag(null);
  };

  // Whole seconds, as the text shows them: the slider is redrawn once a
  // second, not at each re-render.
  const shown = dragged ?? Math.floor(props.position / 1000) * 1000;
  const fill = props.duration === 0 ? 0 : (100 * shown) / props.duration;
  return (
    <div class="mt-1.5 flex items-center gap-2 text-[11px] text-muted-ink tabular-nums">
      <span class="w-10 shrink-0 text-right">{formatTime(shown)}</span>
      {/* The track and its fill are drawn under the slider, not from a
          variable on it: the web engine keeps memory at every change of a
          custom property on a range input, and this one moves every second. */}
      <div class={`relative h-4 min-w-0 flex-1 ${props.enabled ? "" : "opacity-50"}`}>
        <div class="slider-track">
          <div class="slider-fill" style={{ width: `${fill}%` }} />
        </div>
        <input
          type="range"
          min={0}
          max={props.duration}
          step={1000}
          value={shown}
          aria-label="Position"
          disabled={!props.enabled}
          class="on-track"
          onInput={(event) => drag(Number(event.currentTarget.value))}
          onPointerUp={commit}
          onKeyUp={commit}
          onBlur={() => drag(null)}
        />
      </div>
      <span class="w-10 shrink-0">{formatTime(props.duration)}</span>
    </div>
  );
}
