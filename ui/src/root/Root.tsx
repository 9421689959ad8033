import { CodecLab } from '../lab/CodecLab';
import { Workspace } from '../workspace/Workspace';
import { usePageReady } from './pageReady';

/** True when the page's address carries the query key "lab" (its value does not matter). */
export function wantsLab(search: string): boolean {
  return new URLSearchParams(search).has('lab');
}

// Chosen once at start: a navigation to "/?lab=1" reloads the page.
const showLab = wantsLab(window.location.search);

export function Root() {
  usePageReady(!showLab);
  return showLab ? <CodecLab /> : <Workspace />;
}
