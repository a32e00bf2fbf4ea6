// A component that draws again only when one of its props changed (by identity): what a view keeps
// from the clock's tick and from edits elsewhere in the view.
import { h, type Component, type FunctionComponent } from 'preact';

function differs(a: object, b: object): boolean {
  const before = a as Record<string, unknown>;
  const after = b as Record<string, unknown>;
  for (const name in before) if (name !== 'children' && !(name in after)) return true;
  for (const name in after) if (name !== 'children' && before[name] !== after[name]) return true;
  return false;
}

export function still<P extends object>(render: FunctionComponent<P>): FunctionComponent<P> {
  function Still(this: Component<P>, props: P) {
    this.shouldComponentUpdate = (next: P) => differs(this.props, next);
    return h(render, props);
  }
  return Still as unknown as FunctionComponent<P>;
}
