import { useMediaArt } from "../hooks/art";
import type { NowPlaying } from "../types";

export function ArtworkButton(props: { session: NowPlaying; onClick: () => void }) {
  const { session } = props;
  const art = useMediaArt(session.artId);
  const label = `Show ${session.appName}`;
  return (
    <button
      type="button"
      aria-label={label}
      title={label}
      class="relative size-11 shrink-0 cursor-pointer rounded-lg hover:brightness-90 focus-visible:outline-2 focus-visible:outline-action dark:hover:brightness-110"
      onClick={props.onClick}
    >
      {art ? (
        <>
          <img
            src={art}
            alt=""
            draggable={false}
            referrerpolicy="no-referrer"
            class="size-11 rounded-lg object-cover shadow-md shadow-black/20"
          />
          {session.appIcon && (
            <img
              src={session.appIcon}
              alt=""
              title={session.appName}
              draggable={false}
              class="absolute -right-1 -bottom-1 size-4 rounded shadow-sm shadow-black/40"
            />
          )}
        </>
      ) : (
        <span class="flex size-11 items-center justify-center rounded-lg bg-tile text-sm font-semibold">
          {session.appIcon ? (
            <img src={session.appIcon} alt="" draggable={false} class="size-6" />
          ) : (
            session.appName.charAt(0).toUpperCase()
          )}
        </span>
      )}
    </button>
  );
}
