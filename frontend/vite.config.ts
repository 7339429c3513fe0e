/// <reference types="vitest/config" />
import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'
import AutoImport from 'unplugin-auto-import/vite'
import Components from 'unplugin-vue-components/vite'
import { ElementPlusResolver } from 'unplugin-vue-components/resolvers'
import { precompress } from './vite-precompress.ts'

// The page is served by the settlement server: /v4 answers index.html and
// every asset lives under /static/v4/, each text file with its precompressed
// .br and .gz copies beside it.
export default defineConfig({
  base: '/static/v4/',
  plugins: [
    vue(),
    AutoImport({ resolvers: [ElementPlusResolver()], dts: false }),
    Components({ resolvers: [ElementPlusResolver()], dts: false }),
    precompress(),
  ],
  build: {
    outDir: '../app/static/v4',
    emptyOutDir: true,
    chunkSizeWarningLimit: 1200,
  },
  test: {
    include: ['tests/**/*.test.ts'],
    environment: 'node',
    // Mounted components import Element Plus with its style sheets, which
    // only the test bundler can load.
    server: { deps: { inline: ['element-plus'] } },
  },
})
