import { Pencil } from 'lucide-preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { actionContext, actions, namingEditable, previewOutputName, run } from '../state/actions';
import type { NamingMode } from '../state/snapshot';
import { useSnapshot } from '../state/store';
import { SettingDialog } from './SettingDialog';
import { useActionContext } from './useActions';
import './OutputFilename.css';

interface OutputFilenameProps {
  /** The queued item, or the joined/combined output record. */
  item: { id: string; name: string };
  /** Whether the batch pattern may be edited from here (not for an output record). */
  patternEditable: boolean;
}

/**
 * The output filename button: the planned name (also its tooltip) with a pencil; opens the
 * filename dialog for the item. Disabled while an export run or the adding of files is under way.
 */
export function OutputFilenameButton({ item, patternEditable }: OutputFilenameProps) {
  const snapshot = useSnapshot();
  const context = useActionContext();
  const button = useRef<HTMLButtonElement>(null);
  const [open, setOpen] = useState(false);
  const planned = snapshot?.derived.savePanel.plannedNames[item.id] ?? item.name;
  return (
    <>
      <button
        ref={button}
        type="button"
        class="output-filename"
        title={planned}
        aria-label={`Rename output for ${item.name}`}
        disabled={!namingEditable(context)}
        onClick={() => setOpen(true)}
      >
        <span class="output-filename-text">{planned}</span>
        <Pencil size={13} aria-hidden="true" />
      </button>
      {open && (
        <RenameDialog
          item={item}
          planned={planned}
          patternEditable={patternEditable}
          trigger={button.current}
          onClose={() => setOpen(false)}
        />
      )}
    </>
  );
}

function withoutExtension(name: string): string {
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(0, dot) : name;
}

interface RenameDialogProps extends OutputFilenameProps {
  planned: string;
  trigger: HTMLElement | null;
  onClose: () => void;
}

/** "Edit output filename": this item's own name, or the batch filename pattern, with a preview. */
function RenameDialog({ item, planned, patternEditable, trigger, onClose }: RenameDialogProps) {
  const snapshot = useSnapshot();
  const naming = snapshot?.state.naming ?? { template: '', overrides: {} };
  const [mode, setMode] = useState<NamingMode>('item');
  const [itemText, setItemText] = useState(() => naming.overrides[item.id] ?? withoutExtension(planned));
  const [patternText, setPatternText] = useState(naming.template);
  const [preview, setPreview] = useState<string | null>(null);
  const asked = useRef(0);

  const text = mode === 'item' ? itemText : patternText;
  // The live preview follows the field, the mode and the workspace (a late answer is dropped).
  useEffect(() => {
    const ask = ++asked.current;
    void previewOutputName(item.id, mode, text).then((name) => {
      if (ask === asked.current) setPreview(name);
    });
  }, [item.id, mode, text, snapshot?.version]);

  const save = () => {
    // While an export run or the adding of files is under way, Save does nothing.
    if (!namingEditable(actionContext())) return;
    if (mode === 'pattern') {
      run(actions.setBatchPattern, { text: patternText });
    } else {
      run(actions.setItemOverride, { id: item.id, text: itemText });
    }
    onClose();
  };

  return (
    <SettingDialog title="Edit output filename" sourceLine={item.name} trigger={trigger} onSave={save} onClose={onClose}>
      {patternEditable && (
        <fieldset>
          <legend>Apply to</legend>
          <label>
            <input type="radio" name="rename-mode" checked={mode === 'item'} onChange={() => setMode('item')} />
            This file only
          </label>
          <label>
            <input
              type="radio"
              name="rename-mode"
              checked={mode === 'pattern'}
              onChange={() => setMode('pattern')}
            />
            Batch filename pattern
          </label>
        </fieldset>
      )}
      {mode === 'item' ? (
        <div class="setting-dialog-field">
          <label for="rename-item-text">Output filename</label>
          <input
            id="rename-item-text"
            type="text"
            spellcheck={false}
            autocomplete="off"
            data-initial-field
            aria-label={`Name for ${item.name}`}
            placeholder={patternEditable ? 'Use the batch pattern' : 'Use the suggested filename'}
            value={itemText}
            onInput={(event) => setItemText(event.currentTarget.value)}
          />
          <p class="setting-dialog-hint">
            {patternEditable
              ? 'The extension follows the output format. Leave blank to use the batch pattern.'
              : 'The extension follows the output format. Leave blank to use the suggested filename.'}
          </p>
        </div>
      ) : (
        <div class="setting-dialog-field">
          <label for="rename-pattern-text">File name pattern</label>
          <input
            id="rename-pattern-text"
            type="text"
            spellcheck={false}
            autocomplete="off"
            placeholder="{name}-zezido"
            value={patternText}
            onInput={(event) => setPatternText(event.currentTarget.value)}
          />
          <p class="setting-dialog-hint">Use {'{name}'}, {'{index}'}, or {'{format}'}. Custom filenames stay unchanged.</p>
        </div>
      )}
      {preview !== null && (
        <p class="output-filename-preview">
          Preview: <b>{preview}</b>
        </p>
      )}
    </SettingDialog>
  );
}
