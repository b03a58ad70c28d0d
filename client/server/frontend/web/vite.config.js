// The sign-in page is served under /app by the client service and built into
// static/js, static/css and static/media, with the translation tables copied
// into i18n/ beside the chunks that the page loads on demand.
import { readdirSync, readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import path from 'node:path';
import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';

const here = path.dirname(fileURLToPath(import.meta.url));
const tables = path.join(here, 'src', 'i18n');

function copyTables() {
  return {
    name: 'copy-translation-tables',
    generateBundle() {
      for (const name of readdirSync(tables).filter((f) => f.endsWith('.json')).sort()) {
        this.emitFile({ type: 'asset', fileName: `i18n/${name}`, source: readFileSync(path.join(tables, name)) });
      }
    },
  };
}

function assetFolder(name) {
  if (/\.css$/.test(name)) return 'static/css';
  if (/\.(js|mjs)$/.test(name)) return 'static/js';
  return 'static/media';
}

export default defineConfig({
  base: '/app/',
  plugins: [react(), copyTables()],
  build: {
    outDir: process.env.NIMBRA_WEB_OUT || 'build',
    emptyOutDir: true,
    sourcemap: true,
    manifest: 'asset-manifest.json',
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 1024,
    rollupOptions: {
      output: {
        entryFileNames: 'static/js/main.[hash].js',
        chunkFileNames: 'static/js/[name].[hash].chunk.js',
        assetFileNames: (info) => `${assetFolder(info.name || '')}/[name].[hash][extname]`,
        manualChunks: (id) => (id.includes('node_modules') && !id.includes('@fontsource') ? 'vendor' : undefined),
      },
    },
  },
  // The development server that LoginPageURL names with -dev; the API stays on the client service.
  server: {
    port: 3001,
    strictPort: true,
    proxy: { '/authenticateJob': 'http://127.0.0.1:9166' },
  },
});
