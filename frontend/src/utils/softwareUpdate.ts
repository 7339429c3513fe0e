// The update notice's small rules: the size shown on the download link and
// the per-version dismissal kept for the browser session.

const DISMISSED_KEY = 'software-update-dismissed'

export function formatFileSize(bytes: number): string {
  if (bytes >= 1024 * 1024) return `${(bytes / (1024 * 1024)).toFixed(1)} MB`
  if (bytes >= 1024) return `${(bytes / 1024).toFixed(1)} KB`
  return `${bytes} B`
}

export function isUpdateDismissed(storage: Pick<Storage, 'getItem'>, version: string): boolean {
  return storage.getItem(DISMISSED_KEY) === version
}

export function dismissUpdate(storage: Pick<Storage, 'setItem'>, version: string): void {
  storage.setItem(DISMISSED_KEY, version)
}
