// The preview panel's playback, as the export actions see it: before an export of the frame on
// screen, a playing preview stops and keeps its playhead as the item's position.

type Commit = () => Promise<void>;

let commit: Commit | null = null;

/** The preview panel registers its commit while it is mounted; the returned function removes it. */
export function registerPlaybackCommit(next: Commit): () => void {
  commit = next;
  return () => {
    if (commit === next) commit = null;
  };
}

/** Stops a playing preview and keeps its playhead as the position (nothing when none plays). */
export async function commitPreviewPosition(): Promise<void> {
  if (commit) await commit();
}
