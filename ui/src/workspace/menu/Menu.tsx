import { useEffect, useLayoutEffect, useRef } from 'preact/hooks';
import { closeMenu, useMenu, type OpenMenu } from '../../state/menu';
import { entryForKey, firstEnabled, menuPosition } from './placement';
import './Menu.css';

/** Still on screen: in the document and laid out (not hidden by a closed view). */
function onScreen(element: HTMLElement | null): element is HTMLElement {
  return !!element && element.isConnected && element.getClientRects().length > 0;
}

function MenuList({ menu }: { menu: OpenMenu }) {
  const list = useRef<HTMLDivElement>(null);
  const returnTo = useRef<HTMLElement | null>(null);
  const { entries } = menu;

  // Placed once its size is known; the first enabled entry takes the focus, and what had it
  // (the trigger when there is one) is remembered.
  useLayoutEffect(() => {
    const element = list.current;
    if (!element) return;
    returnTo.current =
      menu.trigger ?? (document.activeElement instanceof HTMLElement ? document.activeElement : null);
    const box = element.getBoundingClientRect();
    const place = menuPosition(
      { x: menu.x, y: menu.y },
      { width: box.width, height: box.height },
      { width: window.innerWidth, height: window.innerHeight },
      !!menu.trigger,
    );
    // Placed before it is drawn (and before the focus moves: a hidden menu takes no focus).
    element.style.left = `${place.left}px`;
    element.style.top = `${place.top}px`;
    element.style.visibility = '';
    const first = firstEnabled(entries);
    if (first >= 0) element.querySelectorAll<HTMLElement>('[role="menuitem"]')[first]?.focus();
    else element.focus();
    return () => {
      // Closing with the focus inside gives it back.
      if (element.contains(document.activeElement) && onScreen(returnTo.current)) {
        returnTo.current.focus();
      }
    };
  }, [menu]);

  // A press outside the menu and its trigger, a resize or the window losing focus close it.
  useEffect(() => {
    const onPress = (event: PointerEvent) => {
      const target = event.target as Node | null;
      if (list.current?.contains(target) || (menu.trigger && menu.trigger.contains(target))) return;
      closeMenu();
    };
    window.addEventListener('pointerdown', onPress, true);
    window.addEventListener('resize', closeMenu);
    window.addEventListener('blur', closeMenu);
    return () => {
      window.removeEventListener('pointerdown', onPress, true);
      window.removeEventListener('resize', closeMenu);
      window.removeEventListener('blur', closeMenu);
    };
  }, [menu]);

  const items = () => [...(list.current?.querySelectorAll<HTMLElement>('[role="menuitem"]') ?? [])];

  const onKeyDown = (event: KeyboardEvent) => {
    if (event.key === 'Escape' || event.key === 'Tab') {
      event.preventDefault();
      event.stopPropagation();
      closeMenu();
      return;
    }
    const focused = items().indexOf(document.activeElement as HTMLElement);
    const next = entryForKey(event.key, entries, focused);
    if (next === null) return;
    event.preventDefault();
    event.stopPropagation();
    if (next >= 0) items()[next]?.focus();
  };

  const choose = (index: number) => {
    const entry = entries[index];
    if (!entry || entry.disabled) return;
    closeMenu();
    entry.run();
  };

  return (
    <div
      ref={list}
      class="zezido-menu"
      role="menu"
      aria-label="Zezido actions"
      tabIndex={-1}
      style={{ left: '0px', top: '0px', visibility: 'hidden' }}
      onKeyDown={onKeyDown}
      onContextMenu={(event) => event.preventDefault()}
    >
      {entries.map((entry, index) => (
        <button
          key={entry.label}
          type="button"
          role="menuitem"
          class={entry.destructive ? 'zezido-menu-entry destructive' : 'zezido-menu-entry'}
          tabIndex={-1}
          aria-disabled={entry.disabled ? 'true' : undefined}
          disabled={entry.disabled}
          onClick={() => choose(index)}
        >
          {entry.label}
        </button>
      ))}
    </div>
  );
}

/** The page's one menu ("Zezido actions"), drawn while a menu is open. */
export function Menu() {
  const menu = useMenu();
  return menu ? <MenuList key={menuKey(menu)} menu={menu} /> : null;
}

// Each opening is a new list (its own placement and remembered focus), even with equal entries.
const keys = new WeakMap<OpenMenu, number>();
let nextKey = 0;
function menuKey(menu: OpenMenu): number {
  let key = keys.get(menu);
  if (key === undefined) {
    key = (nextKey += 1);
    keys.set(menu, key);
  }
  return key;
}
