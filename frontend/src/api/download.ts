// Downloads of files the server builds (CSV reports, workbooks): the bytes
// with the server's file name, then saved by the browser.
import { api, getToken } from './http'
import { ApiRequestError, errorFromResponse, NETWORK_ERROR_TEXT } from './errors'
import { fileNameFromDisposition } from '../utils/exports'

export interface DownloadedFile {
  blob: Blob
  fileName: string
}

export async function fetchFile(
  method: 'GET' | 'POST',
  path: string,
  fallbackName: string,
  body?: unknown,
): Promise<DownloadedFile> {
  const headers: Record<string, string> = {}
  const token = getToken()
  if (token) headers.Authorization = `Bearer ${token}`
  if (body !== undefined) headers['Content-Type'] = 'application/json'
  let res: Response
  try {
    res = await fetch(path, {
      method,
      headers,
      body: body === undefined ? undefined : JSON.stringify(body),
      credentials: 'same-origin',
    })
  } catch {
    throw new ApiRequestError(0, NETWORK_ERROR_TEXT)
  }
  if (!res.ok) {
    let data: unknown = null
    try {
      data = JSON.parse(await res.text())
    } catch {
      data = null
    }
    throw errorFromResponse(res.status, data, res.headers.get('X-Correlation-ID') ?? '')
  }
  return { blob: await res.blob(), fileName: fileNameFromDisposition(res.headers.get('Content-Disposition'), fallbackName) }
}

export function saveFile(file: DownloadedFile): void {
  const url = URL.createObjectURL(file.blob)
  const a = document.createElement('a')
  a.href = url
  a.download = file.fileName
  document.body.appendChild(a)
  a.click()
  a.remove()
  setTimeout(() => URL.revokeObjectURL(url), 1000)
}

export const exportApi = {
  reports: () => api.get<{ code: string; name: string }[]>('/api/reports'),
  csv: (code: string, projectId?: number) =>
    fetchFile('GET', `/api/reports/${encodeURIComponent(code)}.csv${projectId ? `?project_id=${projectId}` : ''}`, `${code}.csv`),
  workbook: (projectId: number, sheetKey: string) =>
    fetchFile('POST', '/api/reports/project-workbook.xlsx', 'project-workbook.xlsx', {
      project_id: projectId,
      sheet_key: sheetKey,
    }),
  package: (projectIds: number[]) =>
    fetchFile('POST', '/api/reports/project-package.xlsx', 'project-package.xlsx', { project_ids: projectIds }),
}
