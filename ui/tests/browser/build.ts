// The browser tests load the built pages: they are built first (without the type check, which
// `npm run build` adds), so that `npm test` on a fresh checkout tests what the sources say.
// vitest runs with NODE_ENV "test", which would make a bundle of other bytes than `npm run build`
// writes (and the application embeds): the build sees "production", as the command line gives it.
import { resolve } from 'node:path';
import { build } from 'vite';

export default async function setup(): Promise<void> {
  const mode = process.env.NODE_ENV;
  process.env.NODE_ENV = 'production';
  try {
    await build({ configFile: resolve(__dirname, '../../vite.config.ts'), logLevel: 'warn' });
  } finally {
    if (mode === undefined) delete process.env.NODE_ENV;
    else process.env.NODE_ENV = mode;
  }
}
