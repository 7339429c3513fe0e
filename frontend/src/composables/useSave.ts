// Saving state of a form: busy flag, the server's message above the form,
// and the fields it concerns marked beside them.
import { ref, type Ref } from 'vue'
import { ApiRequestError, errorText, placeError, type FieldErrors, type FormField } from '../api/errors'
import type { Row, SavedAnswer } from '../api/types'

// The server's answer to a change: stored, or held for confirmation.
export function announce(answer: SavedAnswer | undefined, success: string) {
  if (answer && answer.approval_required) ElMessage.info(answer.message ?? '已提交确认，确认通过后生效')
  else ElMessage.success(answer?.message ?? success)
}

// Asks before a row is deleted; true when the person confirms.
export async function confirmDelete(what: string): Promise<boolean> {
  try {
    await ElMessageBox.confirm(`确定删除这条${what}记录吗？`, '删除确认', {
      type: 'warning',
      confirmButtonText: '删除',
      cancelButtonText: '取消',
    })
    return true
  } catch {
    return false
  }
}

// The entry dialog of a table: open for a new row or for one to edit.
export function useEditDialog() {
  const dialog = ref(false)
  const editing = ref<Row | null>(null)
  function openCreate() {
    editing.value = null
    dialog.value = true
  }
  function openEdit(row: Row) {
    editing.value = row
    dialog.value = true
  }
  return { dialog, editing, openCreate, openEdit }
}

// An entry dialog that asks before typed values are thrown away: `remember`
// takes the form as opened, `close` asks when it has changed since and calls
// `done` unless the person goes back to the form.
export function useDiscardGuard(form: Ref<Row>, done: () => void) {
  let opened = ''
  function remember() {
    opened = JSON.stringify(form.value)
  }
  async function close() {
    if (JSON.stringify(form.value) !== opened) {
      try {
        await ElMessageBox.confirm('填写的内容尚未保存，确定关闭吗？', '放弃修改', {
          type: 'warning',
          confirmButtonText: '放弃修改',
          cancelButtonText: '继续填写',
        })
      } catch {
        return
      }
    }
    done()
  }
  return { remember, close }
}

// `fields` are the form's fields as shown, in order: a refusal is placed at
// the field it concerns and the message above the form names it. Without
// them, 422 items go beside their fields and the message stays as sent.
export function useSave(fields?: () => FormField[]) {
  const saving = ref(false)
  const formError = ref('')
  const fieldErrors = ref<FieldErrors>({})

  function reset() {
    formError.value = ''
    fieldErrors.value = {}
  }

  // Shows a refusal, from the server or the form's own checks.
  function fail(err: unknown) {
    if (fields) {
      const placed = placeError(err, fields())
      fieldErrors.value = placed.fieldErrors
      formError.value = placed.banner
    } else {
      if (err instanceof ApiRequestError) fieldErrors.value = err.fieldErrors
      formError.value = errorText(err)
    }
  }

  // Runs the save; answers true when it went through (stored or waiting for
  // confirmation), false when the server refused it.
  async function run(action: () => Promise<SavedAnswer | unknown>, success = '保存成功'): Promise<boolean> {
    reset()
    saving.value = true
    try {
      announce((await action()) as SavedAnswer | undefined, success)
      return true
    } catch (err) {
      fail(err)
      if (!(err instanceof ApiRequestError && err.status === 401)) ElMessage.error(formError.value)
      return false
    } finally {
      saving.value = false
    }
  }

  return { saving, formError, fieldErrors, run, reset, fail }
}

// Loading state of a page's data, with the server's message when it fails.
export function useLoad<T>(loader: () => Promise<T>) {
  const loading = ref(false)
  const error = ref('')
  const data = ref<T | null>(null)
  async function load() {
    loading.value = true
    error.value = ''
    try {
      data.value = (await loader()) as T
    } catch (err) {
      error.value = errorText(err)
    } finally {
      loading.value = false
    }
  }
  return { loading, error, data, load }
}
