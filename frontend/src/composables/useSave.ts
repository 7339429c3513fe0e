// Saving state of a form: busy flag, the server's message above the form,
// and 422 field errors beside their fields.
import { ref } from 'vue'
import { ApiRequestError, errorText, type FieldErrors } from '../api/errors'
import type { SavedAnswer } from '../api/types'

export function useSave() {
  const saving = ref(false)
  const formError = ref('')
  const fieldErrors = ref<FieldErrors>({})

  function reset() {
    formError.value = ''
    fieldErrors.value = {}
  }

  // Runs the save; answers true when it went through (stored or waiting for
  // confirmation), false when the server refused it.
  async function run(action: () => Promise<SavedAnswer | unknown>, success = '保存成功'): Promise<boolean> {
    reset()
    saving.value = true
    try {
      const answer = (await action()) as SavedAnswer | undefined
      if (answer && answer.approval_required) ElMessage.info(answer.message ?? '已提交确认，确认通过后生效')
      else ElMessage.success(answer?.message ?? success)
      return true
    } catch (err) {
      if (err instanceof ApiRequestError) fieldErrors.value = err.fieldErrors
      formError.value = errorText(err)
      if (!(err instanceof ApiRequestError && err.status === 401)) ElMessage.error(formError.value)
      return false
    } finally {
      saving.value = false
    }
  }

  return { saving, formError, fieldErrors, run, reset }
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
