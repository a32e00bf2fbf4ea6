// The browser tests load the built pages: they are built first (without the type check, which
// `npm run build` adds), so that `npm test` on a fresh checkout tests what the sources say.
import { resolve } from 'node:path';
import { build } from 'vite';

export default async function setup(): Promise<void> {
  await build({ configFile: resolve(__dirname, '../../vite.config.ts'), logLevel: 'warn' });
}
