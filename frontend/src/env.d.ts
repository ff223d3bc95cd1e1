/// <reference types="vite/client" />

interface ImportMetaEnv {
  readonly VITE_QUIMBREL_API_BASE?: string
  readonly VITE_QUIMBREL_IMAGE_BASE?: string
}

interface ImportMeta {
  readonly env: ImportMetaEnv
}

declare module '*.vue' {
  import type { DefineComponent } from 'vue'
  const component: DefineComponent<object, object, unknown>
  export default component
}
