// The front-end build: the setup panel, the consent view, the workspace page and their shared
// module into ui/dist, with the fonts, the page icon and the licence texts, under names the
// application embeds.
import { readFileSync } from 'node:fs';
import { basename, dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { defineConfig, type Plugin } from 'vite';

const root = dirname(fileURLToPath(import.meta.url));
const modules = resolve(root, 'node_modules');

// Font files keep their family and subset; the weight is the only one embedded.
const kFontName = /^(inter(?:-tight)?-latin(?:-ext)?)-\d+-normal\.woff2$/;

// The licence texts of the fonts.
function extraFiles(): Plugin {
  const files: [string, string][] = [
    ['licenses/inter-ofl.txt', resolve(modules, '@fontsource/inter/LICENSE')],
    ['licenses/inter-tight-ofl.txt', resolve(modules, '@fontsource/inter-tight/LICENSE')],
  ];
  return {
    name: 'veldro-extra-files',
    apply: 'build',
    generateBundle() {
      for (const [fileName, source] of files) {
        this.emitFile({ type: 'asset', fileName, source: readFileSync(source) });
      }
    },
  };
}

export default defineConfig({
  base: '/',
  // The consent view and the setup panel are served by the application's own scheme: no dev
  // server is ever used for them.
  publicDir: 'public',
  plugins: [extraFiles()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    // Every asset is a file of its own: the policy admits data: only for images.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    cssCodeSplit: true,
    reportCompressedSize: false,
    rolldownOptions: {
      input: {
        setup: resolve(root, 'index.html'),
        desktopConsent: resolve(root, 'desktop-consent.html'),
        'native-workspace': resolve(root, 'native-workspace.html'),
      },
      output: {
        entryFileNames: 'assets/[name]-[hash].js',
        chunkFileNames: 'assets/[name]-[hash].js',
        assetFileNames: (asset) => {
          const name = basename(asset.names?.[0] ?? '');
          const font = kFontName.exec(name);
          if (font) return `assets/${font[1]}-[hash][extname]`;
          return 'assets/[name]-[hash][extname]';
        },
        codeSplitting: {
          groups: [{ name: 'focus', test: /[\\/]src[\\/]shared[\\/]/ }],
        },
      },
    },
  },
});
