import { useEffect, useRef, useState } from "preact/hooks";
import { formatRate } from "../format";
import { RATE_MAX, RATE_MIN, RATE_STEP } from "../hooks/playback";
import { ChevronDownIcon } from "../icons";

const PRESETS = [0.75, 1, 1.25, 1.5, 2];
const CLOSE_DELAY_MS = 250;
const SLIDER_SEND_DELAY_MS = 250;

/** The speed button with its hover menu: a slider and five presets. */
export function SpeedControl(props: { rate: number; onChange: (rate: number, delayMs?: number) => void }) {
  const [open, setOpen] = useState(false);
  const closeTimer = useRef<ReturnType<typeof setTimeout>>();
  const cancelClose = () => clearTimeout(closeTimer.current);
  useEffect(() => cancelClose, []);

  const { rate } = props;
  const text = `${formatRate(rate)}×`;
  return (
    <div
      class="relative shrink-0"
      onPointerEnter={() => {
        cancelClose();
        setOpen(true);
      }}
      onPointerLeave={() => {
        cancelClose();
        closeTimer.current = setTimeout(() => setOpen(false), CLOSE_DELAY_MS);
      }}
    >
      <button
        type="button"
        aria-label={`Speed ${text}`}
        aria-haspopup="true"
        aria-expanded={open}
        title="Speed (Ctrl/Cmd + scroll over the card changes it too)"
        class={`flex items-center gap-0.5 rounded px-1 text-xs tabular-nums hover:bg-wash ${
          rate === 1 ? "text-muted-ink" : "font-semibold text-action-ink"
        }`}
        onClick={() => {
          cancelClose();
          setOpen(!open);
        }}
      >
        {text}
        <ChevronDownIcon />
      </button>
      {/* Beside the button and up from its bottom edge: the card's position row
          below stays free to click. */}
      {open && (
        <div class="glass-menu absolute right-full bottom-0 z-10 mr-1 w-56 p-2 text-ink">
          <div class="flex items-center gap-2">
            <input
              type="range"
              min={RATE_MIN}
              max={RATE_MAX}
              step={RATE_STEP}
              value={rate}
              aria-label="Playback speed"
              class="min-w-0 flex-1"
              style={{ "--fill": `${(100 * (rate - RATE_MIN)) / (RATE_MAX - RATE_MIN)}%` }}
              onInput={(event) => props.onChange(Number(event.currentTarget.value), SLIDER_SEND_DELAY_MS)}
            />
            <span class="w-9 shrink-0 text-right text-xs font-semibold tabular-nums">{text}</span>
          </div>
          <div class="mt-2 flex gap-1">
            {PRESETS.map((preset) => (
              <button
                type="button"
                key={preset}
                class={`flex-1 rounded py-0.5 text-xs tabular-nums ${
                  preset === rate ? "bg-action text-white" : "text-muted-ink hover:bg-wash hover:text-ink"
                }`}
                onClick={() => props.onChange(preset, 0)}
              >
                {formatRate(preset)}×
              </button>
            ))}
          </div>
        </div>
      )}
    </div>
  );
}
