// The desktop window's script bridge. The desktop shell injects
// `window.pywebview.api` with the window operations (each returns a Promise);
// in a plain browser it is absent and every call here does nothing.

export interface DesktopWindowApi {
  minimize(): Promise<unknown>
  close(): Promise<unknown>
  request_exit(): Promise<unknown>
  toggle_maximize(): Promise<{ success: boolean; maximized: boolean }>
  begin_resize(direction: string): Promise<boolean>
  set_window_mode(mode: 'auth' | 'workbench'): Promise<{ mode: string; maximized: boolean }>
  load_credentials(phone?: string): Promise<{ remembered: boolean; phone: string; password: string }>
  save_credentials(phone: string, password: string): Promise<boolean>
  clear_credentials(phone?: string): Promise<boolean>
}

declare global {
  interface Window {
    pywebview?: { api?: Partial<DesktopWindowApi> }
  }
}

export function desktopApi(): Partial<DesktopWindowApi> | null {
  if (typeof window === 'undefined') return null
  return window.pywebview?.api ?? null
}

export function hasDesktop(): boolean {
  return desktopApi() !== null
}

// Calls one bridge operation; a missing bridge or a failing call gives null
// so that the page never depends on the window shell.
export async function callDesktop<K extends keyof DesktopWindowApi>(
  op: K,
  ...args: Parameters<DesktopWindowApi[K]>
): Promise<Awaited<ReturnType<DesktopWindowApi[K]>> | null> {
  const bridge = desktopApi()
  const fn = bridge?.[op] as ((...a: unknown[]) => Promise<unknown>) | undefined
  if (!fn) return null
  try {
    return (await fn.apply(bridge, args)) as Awaited<ReturnType<DesktopWindowApi[K]>>
  } catch {
    return null
  }
}

export function setWindowMode(mode: 'auth' | 'workbench'): void {
  void callDesktop('set_window_mode', mode)
}
