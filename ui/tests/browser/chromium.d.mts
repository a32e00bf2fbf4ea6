// Types of chromium.mjs.
import type { Browser } from 'playwright-core';

export const kDist: string;
export function policy(): string;

export interface Site {
  url: string;
  // Pages served in place of the built ones, by path ("/index.html").
  overrides: Map<string, string>;
  close(): Promise<void>;
}

export function serveDist(): Promise<Site>;
export function launch(): Promise<Browser>;
