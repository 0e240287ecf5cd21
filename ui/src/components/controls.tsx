import type { ComponentChildren } from "preact";
import { useEffect, useId, useState } from "preact/hooks";
import { useSecondTicks } from "../hooks/playback";

/** The shared look of text, number and selection fields. */
export const fieldStyle =
  "w-full rounded-md border border-neutral-300 bg-white px-2 py-1.5 text-ink outline-none placeholder:text-muted-ink focus:border-action dark:border-neutral-600 dark:bg-neutral-800";

/** A selection with the field look and room for its drawn chevron. */
export const selectStyle = `${fieldStyle} pr-6`;

export function ToggleSwitch(props: {
  checked: boolean;
  onChange: (checked: boolean) => void;
  label: string;
}) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={props.checked}
      aria-label={props.label}
      onClick={() => props.onChange(!props.checked)}
      class={`relative h-6 w-11 shrink-0 rounded-full transition-colors ${
        props.checked ? "bg-action" : "bg-neutral-300 dark:bg-neutral-600"
      }`}
    >
      <span
        class={`absolute top-0.5 left-0.5 size-5 rounded-full bg-white shadow-sm transition-transform ${
          props.checked ? "translate-x-5" : ""
        }`}
      />
    </button>
  );
}

/**
 * A number input that reports whole numbers within min..max as they are
 * typed, null when emptied, and nothing for other text; leaving it shows
 * the current value again.
 */
export function NumberField(props: {
  label: string;
  value: number | null;
  onChange: (value: number | null) => void;
  min: number;
  max: number;
  suffix?: string;
  placeholder?: string;
}) {
  const shown = props.value == null ? "" : String(props.value);
  const [text, setText] = useState(shown);
  const id = useId();
  useEffect(() => setText(shown), [props.value]);

  // A number input reads "" for text it cannot parse; only a truly empty field is null.
  const edit = (typed: string, badInput: boolean) => {
    setText(typed);
    if (badInput) return;
    if (typed.trim() === "") {
      props.onChange(null);
      return;
    }
    const number = Math.round(Number(typed));
    if (Number.isFinite(number) && number >= props.min && number <= props.max) props.onChange(number);
  };

  return (
    <div>
      <label for={id} class="mb-1 block text-xs text-muted-ink">
        {props.label}
      </label>
      <span class="relative block">
        <input
          id={id}
          type="number"
          class={`${fieldStyle} ${props.suffix ? "pr-8" : ""}`}
          value={text}
          min={props.min}
          max={props.max}
          placeholder={props.placeholder}
          onInput={(event) => edit(event.currentTarget.value, event.currentTarget.validity.badInput)}
          onBlur={() => setText(shown)}
        />
        {props.suffix && (
          <span class="pointer-events-none absolute inset-y-0 right-2 flex items-center text-muted-ink">
            {props.suffix}
          </span>
        )}
      </span>
    </div>
  );
}

export function SettingsSection(props: {
  title: string;
  action?: ComponentChildren;
  children: ComponentChildren;
}) {
  return (
    <section class="rounded-xl border border-neutral-200 bg-white p-4 dark:border-neutral-700 dark:bg-neutral-800/60">
      <div class="mb-3 flex items-center justify-between">
        <h2 class="font-semibold">{props.title}</h2>
        {props.action}
      </div>
      {props.children}
    </section>
  );
}

export function StatusBanner(props: { tone: string; children: ComponentChildren }) {
  const look =
    props.tone === "error"
      ? "border border-red-300 bg-red-50 text-red-800 dark:border-red-800 dark:bg-red-950 dark:text-red-200"
      : "border-2 border-action bg-action/10 dark:bg-action/20";
  return (
    <div role={props.tone === "error" ? "alert" : "status"} class={`rounded-lg px-3 py-2 ${look}`}>
      {props.children}
    </div>
  );
}

// Heights of a bar, stepped through one a second; each bar runs a step
// ahead of the one before it.
const BAR_LEVELS = [0.3, 0.65, 1, 0.65];

/**
 * Three bars that change height once a second, on the seconds after `since`
 * (the list's fetch time), so they move in the same redraw as the positions.
 */
export function PlayingBars(props: { since: number }) {
  // Counted from the epoch, so a new fetch time does not start them over.
  const step = Math.floor(props.since / 1000) + useSecondTicks(true, props.since);
  return (
    <span class="playing-bars" aria-hidden="true">
      {[0, 1, 2].map((bar) => (
        <span key={bar} style={{ "--bar": BAR_LEVELS[(step + bar) % BAR_LEVELS.length] }} />
      ))}
    </span>
  );
}

export function TransportButton(props: {
  label: string;
  disabled?: boolean;
  primary?: boolean;
  solid?: boolean;
  onClick: () => void;
  content: ComponentChildren;
}) {
  const { disabled, primary, solid } = props;
  let look: string;
  if (primary) {
    look = disabled
      ? "bg-neutral-400 text-white"
      : "bg-action text-white shadow-[inset_0_1px_0_#ffffff4d,0_2px_8px_#2072dd59] hover:bg-action-hover";
  } else if (solid) {
    look = `bg-tile text-ink shadow-sm shadow-black/15 ${disabled ? "" : "hover:bg-tile-hover"}`;
  } else {
    look = `text-ink ${disabled ? "" : "hover:bg-wash"}`;
  }
  return (
    <button
      type="button"
      aria-label={props.label}
      title={props.label}
      disabled={disabled}
      onClick={props.onClick}
      class={`flex size-8 items-center justify-center rounded-full ${look} ${
        disabled ? "cursor-default opacity-35" : ""
      }`}
    >
      {props.content}
    </button>
  );
}

/** A failure text in the mixer, red on the glass. */
export function ErrorLine(props: { text: string; small?: boolean }) {
  return (
    <p class={`px-1 text-error-ink ${props.small ? "text-xs" : ""}`}>{props.text}</p>
  );
}
