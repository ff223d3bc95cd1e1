/// <reference types="vitest/config" />
import { readdirSync } from 'node:fs'
import { join, relative, resolve } from 'node:path'
import { defineConfig, type Plugin } from 'vite'
import vue from '@vitejs/plugin-vue'

// The native side embeds exactly these files; anything else in the bundle is a build fault.
const PAGE_FILES = ['index.html', 'assets/app.css', 'assets/app.js', 'assets/vendor.js']

function listFiles(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
    e.isDirectory() ? listFiles(join(dir, e.name)) : [join(dir, e.name)],
  )
}

function exactPageFiles(): Plugin {
  let outDir = ''
  return {
    name: 'quimbrel-exact-page-files',
    apply: 'build',
    configResolved(config) {
      outDir = resolve(config.root, config.build.outDir)
    },
    closeBundle() {
      const names = listFiles(outDir).map((f) => relative(outDir, f)).sort()
      const want = [...PAGE_FILES].sort()
      if (names.join('\n') !== want.join('\n')) {
        throw new Error(`page build must produce exactly ${want.join(', ')}; got ${names.join(', ')}`)
      }
    },
  }
}

export default defineConfig({
  plugins: [vue(), exactPageFiles()],
  base: './',
  publicDir: false,
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    sourcemap: false,
    rollupOptions: {
      output: {
        entryFileNames: 'assets/app.js',
        chunkFileNames: 'assets/[name].js',
        assetFileNames: 'assets/app[extname]',
        // Packages written as CommonJS (qrcode) are reached through src/vendor/, which bundles
        // with them, so the bundler's interop helpers stay inside vendor.js instead of making a
        // fifth file; the chunk is named by its group so no leftover helper chunk takes the name.
        manualChunks(id: string) {
          return id.includes('node_modules') || id.includes('/src/vendor/') ? 'vendor' : undefined
        },
      },
    },
  },
  test: {
    environment: 'happy-dom',
    include: ['src/**/*.test.ts'],
  },
})
