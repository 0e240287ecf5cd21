import { useRef, useState } from "preact/hooks";
import { dismissMedia, errorText, sendControl } from "../api";
import { ErrorLine, PlayingBars, TransportButton } from "../components/controls";
import { usePlaybackRate, useLivePosition } from "../hooks/playback";
import {
  CloseIcon,
  JumpIcon,
  NextTrackIcon,
  PauseIcon,
  PlayIcon,
  PreviousTrackIcon,
} from "../icons";
import type { Control, NowPlaying } from "../types";
import { ArtworkButton } from "./ArtworkButton";
import { PositionBar } from "./PositionBar";
import { SpeedControl } from "./SpeedControl";

const SECOND_REFRESH_MS = 400;

export function SessionList(props: {
  sessions: NowPlaying[];
  fetchedAt: number;
  onChanged: () => void;
}) {
  if (props.sessions.length === 0)
    return (
      <p class="px-1 py-2 text-muted-ink">
        Nothing is playing. Apps show up here once they play media.
      </p>
    );
  return (
    <ul class="flex flex-col gap-2">
      {props.sessions.map((session) => (
        <SessionCard
          key={session.appId}
          session={session}
          fetchedAt={props.fetchedAt}
          onChanged={props.onChanged}
        />
      ))}
    </ul>
  );
}

export function SessionCard(props: {
  session: NowPlaying;
  fetchedAt: number;
  onChanged: () => void;
}) {
  const { session, onChanged } = props;
  const [error, setError] = useState<string | null>(null);
  const card = useRef<HTMLLIElement>(null);
  const position = useLivePosition(session, props.fetchedAt);

  const runControl = async (control: Control): Promise<boolean> => {
    let ok: boolean;
    try {
      await sendControl(session.appId, control);
      setError(null);
      ok = true;
    } catch (failure) {
      setError(errorText(failure));
      ok = false;
    }
    onChanged();
    setTimeout(onChanged, SECOND_REFRESH_MS);
    return ok;
  };
  const speed = usePlaybackRate(card, session, runControl, () =>
    setError(`${session.appName} can't change speed`),
  );

  const onCardClick = (event: MouseEvent) => {
    if ((event.target as Element).closest("button, input, .glass-menu")) return;
    runControl({ type: "select" });
  };
  const dismiss = () =>
    dismissMedia(session.appId)
      .catch((failure) => setError(errorText(failure)))
      .then(onChanged);

  const subtitle = [session.artist, session.appName].filter((part) => part).join(" · ");

  return (
    <li
      ref={card}
      class={`glass-card p-2.5 ${session.keyTarget ? "glass-card-target" : ""}`}
      title={
        session.keyTarget ? "The media keys act on this" : "Click to make the media keys act on this"
      }
      onClick={onCardClick}
    >
      <div class="flex items-center gap-2.5">
        <ArtworkButton session={session} onClick={() => runControl({ type: "focus" })} />
        <div class="min-w-0 flex-1">
          <div class="flex items-center gap-1.5">
            {session.playing && <PlayingBars since={props.fetchedAt} />}
            <span class="truncate font-medium" title={session.title}>
              {session.title || "Untitled"}
            </span>
          </div>
          <div class="truncate text-xs text-muted-ink">{subtitle}</div>
        </div>
        {session.canSetRate && <SpeedControl rate={speed.rate} onChange={speed.set} />}
        <button
          type="button"
          aria-label="Hide until it plays again"
          title="Hide until it plays again"
          class="flex size-6 shrink-0 items-center justify-center rounded-full text-muted-ink hover:bg-wash hover:text-ink"
          onClick={dismiss}
        >
          <CloseIcon />
        </button>
      </div>

      {session.durationMs != null && position != null && (
        <PositionBar
          position={position}
          duration={session.durationMs}
          enabled={session.canSeek}
          onSeek={(positionMs) => runControl({ type: "seekTo", positionMs })}
        />
      )}

      <div class="mt-1 flex items-center justify-center gap-1">
        <TransportButton
          label="Previous track"
          disabled={!session.canPrev}
          onClick={() => runControl({ type: "previous" })}
          content={<PreviousTrackIcon />}
        />
        <TransportButton
          label={`Back ${session.backSeconds} seconds`}
          disabled={!session.canSeek}
          onClick={() => runControl({ type: "back" })}
          content={<JumpIcon seconds={session.backSeconds} back />}
        />
        <TransportButton
          label={session.playing ? "Pause" : "Play"}
          disabled={!session.canPlayPause}
          solid
          primary={session.playing}
          onClick={() => runControl({ type: "playPause" })}
          content={session.playing ? <PauseIcon /> : <PlayIcon />}
        />
        <TransportButton
          label={`Forward ${session.forwardSeconds} seconds`}
          disabled={!session.canSeek}
          onClick={() => runControl({ type: "forward" })}
          content={<JumpIcon seconds={session.forwardSeconds} back={false} />}
        />
        <TransportButton
          label="Next track"
          disabled={!session.canNext}
          onClick={() => runControl({ type: "next" })}
          content={<NextTrackIcon />}
        />
      </div>

      {error != null && <ErrorLine text={error} small />}
    </li>
  );
}
