/// <reference types="vite/client" />
declare module '*.vue' {
  import type { DefineComponent } from 'vue'
  const component: DefineComponent<object, object, unknown>
  export default component
}
// Element Plus helpers that unplugin-auto-import brings in where they are used.
declare const ElMessage: typeof import('element-plus')['ElMessage']
declare const ElMessageBox: typeof import('element-plus')['ElMessageBox']
