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

// The picture sources of the page's policy (img-src): its own files, data: (QR codes, face
// crops) and blob: addresses, the media server on loopback (its port is chosen at start), https
// (the object store's addresses that the back end hands out for materials, covers, avatars,
// logos and payment codes, and the film database's pictures), and the build's back end and
// picture host where they are plain http elsewhere. No other plain-http host: pictures never
// reach into the local network.
export function imageSources(env: Record<string, string | undefined>): string {
  const sources = ["'self'", 'data:', 'blob:', 'http://127.0.0.1:*', 'https:']
  for (const base of [env.VITE_QUIMBREL_API_BASE, env.VITE_QUIMBREL_IMAGE_BASE]) {
    let origin = ''
    try {
      const u = new URL((base ?? '').trim())
      if (u.protocol === 'http:' && u.hostname !== '127.0.0.1') origin = u.origin
    } catch {
      continue
    }
    if (origin && !sources.includes(origin)) sources.push(origin)
  }
  return sources.join(' ')
}

function pagePolicy(): Plugin {
  let env: Record<string, string | undefined> = {}
  return {
    name: 'quimbrel-page-policy',
    configResolved(config) {
      env = config.env
    },
    transformIndexHtml: {
      order: 'pre',
      handler(html) {
        const mark = '%QUIMBREL_IMG_SRC%'
        if (!html.includes(mark)) throw new Error(`index.html must hold ${mark} in its img-src`)
        return html.replace(mark, imageSources(env))
      },
    },
  }
}

export default defineConfig({
  plugins: [vue(), pagePolicy(), exactPageFiles()],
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
