// The rename field and the preview of the materials tabs, the same in each tab.
import { ref } from 'vue'
import { errorText, type Row } from './materials'

type Alert = (message: string, title?: string) => Promise<unknown>

// `commit` stores the new name and says whether it was taken; `thrownPrefix` starts the alert
// of a request that threw.
export function useRename(alert: Alert, thrownPrefix = '操作失败：') {
  const editing = ref('')
  const editName = ref('')

  function start(key: string, name: string): void {
    editing.value = key
    editName.value = name
  }

  async function save(commit: (name: string) => Promise<boolean>): Promise<void> {
    const name = editName.value.trim()
    if (!name) {
      await alert('名称不能为空', '提示')
      return
    }
    try {
      if (await commit(name)) editing.value = ''
    } catch (e) {
      await alert(`${thrownPrefix}${errorText(e)}`, '失败')
    }
  }

  return { editing, editName, start, save, cancel: () => (editing.value = '') }
}

// The shown material and the address it plays from; an address that comes after the preview
// was closed or another was opened is dropped.
export function usePreview(resolve: (row: Row) => Promise<string>) {
  const preview = ref<Row | null>(null)
  const previewUrl = ref('')
  let run = 0

  async function open(row: Row): Promise<void> {
    const mine = ++run
    preview.value = row
    previewUrl.value = ''
    const url = await resolve(row)
    if (mine === run) previewUrl.value = url
  }

  function close(): void {
    run++
    preview.value = null
    previewUrl.value = ''
  }

  return { preview, previewUrl, open, close }
}
