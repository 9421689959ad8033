import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { Plus } from 'lucide-preact';
import { insideHost, invoke, uploadSourceFile } from '../bridge/client';
import type { Source } from '../bridge/commands';
import { listen } from '../bridge/events';
import { SourceList } from './SourceList';
import './Workspace.css';

function messageOf(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

/**
 * The workspace: the source files the host has registered for this page (picked in the host's
 * dialog, dropped on the window, or uploaded in serve mode), each with a button that releases it.
 */
export function Workspace() {
  const [sources, setSources] = useState<Source[]>([]);
  const [message, setMessage] = useState('');
  const [busy, setBusy] = useState(false);
  const fileInput = useRef<HTMLInputElement>(null);

  const append = useCallback((added: Source[]) => {
    if (added.length) setSources((current) => [...current, ...added]);
  }, []);

  useEffect(() => listen('zezido-source-drop', append), [append]);

  const addFiles = async () => {
    if (!insideHost()) {
      fileInput.current?.click();
      return;
    }
    setBusy(true);
    try {
      append(await invoke('pick_source_files'));
      setMessage('');
    } catch (error) {
      setMessage(messageOf(error));
    } finally {
      setBusy(false);
    }
  };

  const uploadChosen = async (input: HTMLInputElement) => {
    const files = [...(input.files ?? [])];
    input.value = '';
    setBusy(true);
    try {
      for (const file of files) append([await uploadSourceFile(file)]);
      setMessage('');
    } catch (error) {
      setMessage(messageOf(error));
    } finally {
      setBusy(false);
    }
  };

  const release = async (source: Source) => {
    try {
      await invoke('release_source_file', { token: source.token });
      setSources((current) => current.filter((s) => s.token !== source.token));
      setMessage('');
    } catch (error) {
      setMessage(messageOf(error));
    }
  };

  return (
    <div class="zezido">
      <main class="zezido-main">
        <section class="zezido-sources" aria-labelledby="zezido-sources-heading">
          <header class="zezido-sources-header">
            <div>
              <h1 id="zezido-sources-heading">Zezido</h1>
              <p>Add files with the button or drop them on the window.</p>
            </div>
            <button type="button" class="zezido-primary" onClick={addFiles} disabled={busy}>
              <Plus size={18} aria-hidden="true" />
              {busy ? 'Opening…' : 'Choose files'}
            </button>
            <input
              ref={fileInput}
              type="file"
              multiple
              hidden
              data-testid="source-upload"
              onChange={(event) => uploadChosen(event.currentTarget)}
            />
          </header>
          <SourceList sources={sources} onRelease={release} />
        </section>
        <p class="zezido-message" role="status">
          {message}
        </p>
      </main>
      <footer class="zezido-footer">
        <span>Zezido · Feasibility preview</span>
        <a href="/?lab=1">Codec diagnostics</a>
      </footer>
    </div>
  );
}
