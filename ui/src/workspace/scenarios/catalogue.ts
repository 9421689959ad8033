// The host's catalogue of guided scenarios and sample files, asked for once per page load: it is
// the same for every workspace. Until it arrives the lists are empty.
import { useEffect, useState } from 'preact/hooks';
import type { Catalogue } from '../../state/snapshot';
import { invokeWorkspace } from '../../state/commands';

export type ScenarioEntry = Catalogue['scenarios'][number];

const empty: Catalogue = { scenarios: [], featured: [], sourcesLine: '', sampleGroups: [] };
let pending: Promise<Catalogue> | null = null;
let known: Catalogue | null = null;

function loadCatalogue(): Promise<Catalogue> {
  const asked =
    pending ??
    invokeWorkspace('workspace_catalogue', {}).then(
      (catalogue) => (known = catalogue),
      (error: unknown) => {
        pending = null; // asked again by the next view that needs it
        throw error;
      },
    );
  pending = asked;
  return asked;
}

export function useCatalogue(): Catalogue {
  const [catalogue, setCatalogue] = useState<Catalogue>(known ?? empty);
  useEffect(() => {
    if (known) return;
    let live = true;
    loadCatalogue().then(
      (loaded) => live && setCatalogue(loaded),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, []);
  return catalogue;
}
