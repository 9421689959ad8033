// The little of the DOM that Preact needs to render into, for page unit tests that look at what a
// component shows and press its buttons. Attributes only (no layout, no styles, no CSS selectors
// but the helpers below); events are dispatched to the element itself, without bubbling.

type Listener = (event: MiniEvent) => void;

export class MiniEvent {
  currentTarget: MiniElement | null = null;
  target: MiniElement | null = null;
  defaultPrevented = false;
  constructor(readonly type: string) {}
  preventDefault(): void {
    this.defaultPrevented = true;
  }
  stopPropagation(): void {}
}

export class MiniNode {
  parentNode: MiniElement | null = null;
  childNodes: MiniNode[] = [];
  constructor(
    readonly nodeType: number,
    readonly ownerDocument: MiniDocument,
  ) {}
  get firstChild(): MiniNode | null {
    return this.childNodes[0] ?? null;
  }
  get nextSibling(): MiniNode | null {
    const siblings = this.parentNode?.childNodes ?? [];
    return siblings[siblings.indexOf(this) + 1] ?? null;
  }
  get textContent(): string {
    return this.childNodes.map((child) => child.textContent).join('');
  }
  insertBefore(node: MiniNode, before: MiniNode | null): MiniNode {
    node.remove();
    const at = before ? this.childNodes.indexOf(before) : -1;
    if (at < 0) this.childNodes.push(node);
    else this.childNodes.splice(at, 0, node);
    node.parentNode = this as unknown as MiniElement;
    return node;
  }
  appendChild(node: MiniNode): MiniNode {
    return this.insertBefore(node, null);
  }
  removeChild(node: MiniNode): MiniNode {
    node.remove();
    return node;
  }
  remove(): void {
    if (!this.parentNode) return;
    const siblings = this.parentNode.childNodes;
    siblings.splice(siblings.indexOf(this), 1);
    this.parentNode = null;
  }
}

export class MiniText extends MiniNode {
  constructor(
    public data: string,
    document: MiniDocument,
  ) {
    super(3, document);
  }
  override get textContent(): string {
    return this.data;
  }
}

export class MiniElement extends MiniNode {
  readonly namespaceURI = 'http://www.w3.org/1999/xhtml';
  readonly attributeMap = new Map<string, string>();
  readonly style: Record<string, unknown> = { cssText: '', setProperty() {} };
  private readonly listeners = new Map<string, Set<Listener>>();
  [property: string]: unknown;

  constructor(
    readonly localName: string,
    document: MiniDocument,
  ) {
    super(1, document);
  }
  get attributes(): { name: string; value: string }[] {
    return [...this.attributeMap].map(([name, value]) => ({ name, value }));
  }
  setAttribute(name: string, value: unknown): void {
    this.attributeMap.set(name, String(value));
  }
  getAttribute(name: string): string | null {
    return this.attributeMap.get(name) ?? null;
  }
  hasAttribute(name: string): boolean {
    return this.attributeMap.has(name);
  }
  removeAttribute(name: string): void {
    this.attributeMap.delete(name);
  }
  addEventListener(type: string, listener: Listener): void {
    if (!this.listeners.has(type)) this.listeners.set(type, new Set());
    this.listeners.get(type)!.add(listener);
  }
  removeEventListener(type: string, listener: Listener): void {
    this.listeners.get(type)?.delete(listener);
  }
  dispatchEvent(event: MiniEvent): boolean {
    event.target = this;
    event.currentTarget = this;
    for (const listener of this.listeners.get(event.type) ?? []) listener.call(this, event);
    return !event.defaultPrevented;
  }

  /** Every element below this one (depth first) that `match` accepts. */
  findAll(match: (element: MiniElement) => boolean): MiniElement[] {
    const out: MiniElement[] = [];
    const visit = (node: MiniNode) => {
      for (const child of node.childNodes) {
        if (child instanceof MiniElement) {
          if (match(child)) out.push(child);
          visit(child);
        }
      }
    };
    visit(this);
    return out;
  }
  /** The button whose text is `text`. */
  button(text: string): MiniElement {
    const found = this.findAll((element) => element.localName === 'button' && element.textContent.trim() === text);
    if (found.length !== 1) throw new Error(`${found.length} buttons "${text}"`);
    return found[0];
  }
  click(): void {
    this.dispatchEvent(new MiniEvent('click'));
  }
}

export class MiniDocument {
  readonly body: MiniElement;
  constructor() {
    this.body = new MiniElement('body', this);
  }
  createElement(name: string): MiniElement {
    return new MiniElement(name, this);
  }
  createElementNS(_namespace: string, name: string): MiniElement {
    return new MiniElement(name, this);
  }
  createTextNode(data: string): MiniText {
    return new MiniText(data, this);
  }
}

/** A fresh document installed as the global `document`, and a container in its body. */
export function installMiniDom(): { document: MiniDocument; container: MiniElement } {
  const document = new MiniDocument();
  (globalThis as { document?: unknown }).document = document;
  const container = document.createElement('div');
  document.body.appendChild(container);
  return { document, container };
}
