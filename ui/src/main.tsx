import { render } from 'preact';
import { Root } from './root/Root';
import { suppressContextMenu, suppressZoom } from './startup/zoom';
import './theme.css';

suppressZoom();
suppressContextMenu();
render(<Root />, document.getElementById('app')!);
