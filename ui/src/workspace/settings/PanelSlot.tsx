import type { JSX } from 'preact';
import { actions, run } from '../../state/actions';
import { useSnapshot } from '../../state/store';
import { DimensionControl } from '../joined/DimensionControl';
import { TrimTimeline } from '../timeline/TrimTimeline';

// Page components that the host's panel data places among its controls (controls of kind
// "slot"): the host says where, the page draws them from the snapshot. A slot without a view of
// its own stays an empty placeholder.

/** The File Editor's Trim tab: the timeline on the current item; its handles send "start"/"end". */
function FileTrimTimeline() {
  const snapshot = useSnapshot();
  if (!snapshot) return null;
  const id = snapshot.derived.currentItem;
  const item = snapshot.state.items.find((entry) => entry.id === id);
  if (!item || item.kind === 'image') return null;
  return (
    <TrimTimeline
      item={item}
      disabled={!snapshot.derived.enabled.changeSettings}
      fields={false}
      onChange={(change) =>
        'start' in change
          ? run(actions.changePanel, { control: 'start', value: change.start })
          : run(actions.changePanel, { control: 'end', value: change.end })
      }
    />
  );
}

/** The joined output's dimension control ("Joined output resize", "Combined canvas size / crop"). */
function JoinedResize() {
  const snapshot = useSnapshot();
  const dimension = snapshot?.derived.joined?.dimension;
  return dimension ? <DimensionControl data={dimension} /> : null;
}

const views: Record<string, () => JSX.Element | null> = {
  'trim-timeline': FileTrimTimeline,
  'joined-resize': JoinedResize,
};

export function PanelSlot({ id }: { id: string }) {
  const View = views[id];
  return (
    <div class="workspace-slot" data-slot={id}>
      {View ? <View /> : null}
    </div>
  );
}
