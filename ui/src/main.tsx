import { render } from 'preact';
import { invoke } from './bridge/client';
import { openEvents } from './bridge/events';
import { Root } from './root/Root';
import { suppressContextMenu, suppressZoom } from './startup/zoom';
import './theme.css';

suppressZoom();
suppressContextMenu();
render(<Root />, document.getElementById('app')!);

// Tell the host the page is up once the event stream is subscribed, so nothing it sends from
// then on (a drop) is missed.
void openEvents()
  .then(() => invoke('page_ready'))
  .catch(() => {
    // Only the host's log line depends on it; the page works the same without.
  });
