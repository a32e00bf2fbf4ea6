// The mark Zelk as a component: created once, then told each change of its inputs. Reactions
// (an offer too) share one revision count, as the mark compares them with the last one seen.
import { useEffect, useRef } from 'preact/hooks';
import { createMark, type Connection, type Gesture, type Mark as MarkHandle, type Mood } from '../../shared/mark';

export interface Reaction {
  gesture: Gesture;
  revision: number;
  animate: boolean;
}

export interface MarkProps {
  size: number;
  mood: Mood;
  connection?: Connection;
  presentation?: string;
  paused?: boolean;
  listening?: boolean;
  reaction?: Reaction;
  class?: string;
}

export function Mark({ size, mood, connection, presentation, paused, listening, reaction, class: extra }: MarkProps) {
  const holder = useRef<HTMLDivElement>(null);
  const mark = useRef<MarkHandle | undefined>(undefined);
  useEffect(() => {
    mark.current = createMark(holder.current as HTMLDivElement, { size, mood, decorative: true, presentation });
    return () => mark.current?.destroy();
  }, []);
  useEffect(() => mark.current?.setMood(mood), [mood]);
  useEffect(() => {
    if (connection) mark.current?.setConnection(connection);
  }, [connection]);
  useEffect(() => mark.current?.setSize(size), [size]);
  useEffect(() => {
    if (presentation) mark.current?.setPresentation(presentation);
  }, [presentation]);
  useEffect(() => mark.current?.setPaused(paused === true), [paused]);
  useEffect(() => mark.current?.setListening(listening === true), [listening]);
  useEffect(() => {
    if (reaction) mark.current?.react(reaction.gesture, reaction.revision, reaction.animate);
  }, [reaction?.revision]);
  return <div class={extra ? `ws-mark ${extra}` : 'ws-mark'} ref={holder} />;
}
