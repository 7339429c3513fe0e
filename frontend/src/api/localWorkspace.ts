// The company administrator's local data before entering the company: the
// databases of older versions found on this computer, linking one, and
// restoring a database file (sent as the raw body with its size and name in
// headers, so that the server can stream it to disk).
import { api } from './http'
import { ApiRequestError, errorFromResponse, NETWORK_ERROR_TEXT } from './errors'

export interface LocalCandidate {
  candidate_code: string
  company_name: string
  file_size: number
  updated_at: number // seconds since the epoch
}

export interface LocalWorkspaceAnswer {
  success: boolean
  message: string
  workspace_code: string
}

function parsed(text: string): unknown {
  try {
    return text ? JSON.parse(text) : null
  } catch {
    return null
  }
}

export async function localCandidates(identityToken: string): Promise<LocalCandidate[]> {
  let res: Response
  try {
    res = await fetch('/api/local-workspace/candidates', {
      headers: { Accept: 'application/json', 'X-Identity-Token': identityToken },
      credentials: 'same-origin',
    })
  } catch {
    throw new ApiRequestError(0, NETWORK_ERROR_TEXT)
  }
  const data = parsed(await res.text())
  if (!res.ok) throw errorFromResponse(res.status, data, res.headers.get('X-Correlation-ID') ?? '')
  return ((data as { candidates?: LocalCandidate[] })?.candidates ?? []) as LocalCandidate[]
}

export function linkLocalCandidate(identityToken: string, candidateCode: string) {
  return api.post<LocalWorkspaceAnswer>(
    '/api/local-workspace/link-existing',
    { identity_token: identityToken, candidate_code: candidateCode },
    { keepSessionOn401: true },
  )
}

// Sends the file; `onProgress` gets the share sent so far (0 to 1).
export function restoreLocalDatabase(
  identityToken: string,
  file: File,
  onProgress: (share: number) => void,
): Promise<LocalWorkspaceAnswer> {
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest()
    xhr.open('POST', '/api/local-workspace/restore')
    xhr.setRequestHeader('Accept', 'application/json')
    xhr.setRequestHeader('Content-Type', 'application/octet-stream')
    xhr.setRequestHeader('X-Identity-Token', identityToken)
    xhr.setRequestHeader('X-Database-Size', String(file.size))
    xhr.setRequestHeader('X-Backup-File-Name', encodeURIComponent(file.name))
    xhr.upload.onprogress = (e) => {
      if (e.lengthComputable && e.total > 0) onProgress(e.loaded / e.total)
    }
    xhr.onerror = () => reject(new ApiRequestError(0, NETWORK_ERROR_TEXT))
    xhr.onload = () => {
      const data = parsed(xhr.responseText)
      if (xhr.status >= 200 && xhr.status < 300) resolve(data as LocalWorkspaceAnswer)
      else reject(errorFromResponse(xhr.status, data, xhr.getResponseHeader('X-Correlation-ID') ?? ''))
    }
    xhr.send(file)
  })
}
