// Glyphs: inline drawings in the current text colour, hidden from assistive technology.
import type { ComponentChildren } from "preact";

function Glyph(props: {
  size: number;
  box: number;
  class?: string;
  filled?: boolean;
  stroke?: number;
  children: ComponentChildren;
}) {
  const { size, box, filled, stroke } = props;
  return (
    <svg
      width={size}
      height={size}
      viewBox={`0 0 ${box} ${box}`}
      aria-hidden="true"
      class={props.class}
      fill={filled ? "currentColor" : "none"}
      stroke={stroke ? "currentColor" : undefined}
      stroke-width={stroke}
    >
      {props.children}
    </svg>
  );
}

export function PlayIcon() {
  return (
    <Glyph size={14} box={16} filled>
      <path d="M4.5 2.5v11l9-5.5z" />
    </Glyph>
  );
}

export function PauseIcon() {
  return (
    <Glyph size={14} box={16} filled>
      <rect x="3.5" y="2.5" width="3" height="11" rx="0.75" />
      <rect x="9.5" y="2.5" width="3" height="11" rx="0.75" />
    </Glyph>
  );
}

export function PreviousTrackIcon() {
  return (
    <Glyph size={14} box={16} filled>
      <rect x="2.5" y="3" width="2" height="10" rx="0.5" />
      <path d="M13.5 3v10L5.5 8z" />
    </Glyph>
  );
}

export function NextTrackIcon() {
  return (
    <Glyph size={14} box={16} filled>
      <rect x="11.5" y="3" width="2" height="10" rx="0.5" />
      <path d="M2.5 3v10l8-5z" />
    </Glyph>
  );
}

/** A circular arrow around the number of seconds; mirrored for forward. */
export function JumpIcon(props: { seconds: number; back: boolean }) {
  return (
    <Glyph size={24} box={24}>
      <g transform={props.back ? undefined : "translate(24 0) scale(-1 1)"}>
        <path
          d="M12 4.5A8.5 8.5 0 1 1 4.64 8.75"
          stroke="currentColor"
          stroke-width="1.5"
          stroke-linecap="round"
        />
        <path d="M8.6 4.5L12.6 2.2V6.8Z" fill="currentColor" />
      </g>
      <text
        x="12"
        y="16.4"
        text-anchor="middle"
        font-weight="600"
        font-family="system-ui, sans-serif"
        font-size={props.seconds >= 100 ? 6.5 : 8.5}
        fill="currentColor"
      >
        {props.seconds}
      </text>
    </Glyph>
  );
}

export function ChevronDownIcon() {
  return (
    <Glyph size={8} box={8} stroke={1.25}>
      <path d="M1.5 3l2.5 2.5L6.5 3" stroke-linecap="round" stroke-linejoin="round" />
    </Glyph>
  );
}

export function CloseIcon() {
  return (
    <Glyph size={10} box={10} stroke={1.5}>
      <path d="M2 2l6 6M8 2l-6 6" stroke-linecap="round" />
    </Glyph>
  );
}

export function SpeakerIcon(props: { muted: boolean }) {
  return (
    <Glyph size={16} box={16} stroke={1.5}>
      <g stroke-linecap="round" stroke-linejoin="round">
        <path d="M2.5 6h2.5l3.5-3v10l-3.5-3h-2.5z" fill="currentColor" />
        {props.muted ? (
          <path d="M11 6l3.5 4M14.5 6L11 10" />
        ) : (
          <>
            <path d="M10.75 5.75a3 3 0 0 1 0 4.5" />
            <path d="M12.5 4a5.5 5.5 0 0 1 0 8" />
          </>
        )}
      </g>
    </Glyph>
  );
}

export function DisclosureIcon(props: { open: boolean }) {
  return (
    <Glyph
      size={10}
      box={10}
      stroke={1.5}
      class={`text-muted-ink transition-transform ${props.open ? "rotate-90" : ""}`}
    >
      <path d="M3.5 2l3 3-3 3" stroke-linecap="round" stroke-linejoin="round" />
    </Glyph>
  );
}

export function GearIcon() {
  return (
    <Glyph size={16} box={16} stroke={1.4}>
      <circle cx="8" cy="8" r="2.25" />
      <path
        d="M8 1.5v1.75M8 12.75v1.75M1.5 8h1.75M12.75 8h1.75M3.4 3.4l1.25 1.25M11.35 11.35l1.25 1.25M3.4 12.6l1.25-1.25M11.35 4.65l1.25-1.25"
        stroke-linecap="round"
      />
    </Glyph>
  );
}
