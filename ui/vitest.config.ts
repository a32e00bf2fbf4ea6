// Page tests: the page logic in jsdom with fake timers, and the built pages in real Chromium (built
// first).
import { defineConfig } from 'vitest/config';

export default defineConfig({
  test: {
    projects: [
      {
        test: {
          name: 'pages',
          environment: 'jsdom',
          include: ['src/**/*.test.ts'],
          // The clocks are fake; the bound only has to outlast a machine busy building beside it.
          testTimeout: 30000,
        },
      },
      {
        test: {
          name: 'chromium',
          environment: 'node',
          include: ['tests/browser/**/*.test.ts'],
          globalSetup: ['tests/browser/build.ts'],
          testTimeout: 30000,
          hookTimeout: 60000,
        },
      },
    ],
  },
});
