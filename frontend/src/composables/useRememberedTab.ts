// A page's sub-tab that survives a reload: kept per page address in the
// browser tab's session storage.
import { ref, watch, type Ref } from 'vue'
import { useRoute } from 'vue-router'

function storageKeyOf(path: string): string {
  return `settlement.tab:${path}`
}

// Opens the page at `path` on the given tab next time it is shown.
export function rememberTab(path: string, tab: string): void {
  try {
    sessionStorage.setItem(storageKeyOf(path), tab)
  } catch {
    /* the page opens on its first tab */
  }
}

export function useRememberedTab(keys: string[], fallback: string): Ref<string> {
  const route = useRoute()
  const storageKey = storageKeyOf(route.path)
  let stored: string | null = null
  try {
    stored = sessionStorage.getItem(storageKey)
  } catch {
    /* no storage: the first tab */
  }
  const tab = ref(stored && keys.includes(stored) ? stored : fallback)
  watch(tab, (v) => {
    try {
      sessionStorage.setItem(storageKey, v)
    } catch {
      /* memory only */
    }
  })
  return tab
}
