// A record list that the server narrows, orders and pages: its state kept in
// the page address, one request per change (a late answer to an earlier
// request is dropped), and the page with its count and totals.
import { computed, onMounted, ref, watch } from 'vue'
import { useRoute, useRouter } from 'vue-router'
import type { Query } from '../api/http'
import type { ListPage } from '../api/listPage'
import { errorText } from '../api/errors'
import { columnOfSort, listQuery, queryWithState, sortColumnOf, stateFromQuery, type ListKind, type ListState } from '../utils/listView'

export function useServerList(kind: () => ListKind, projectId: () => number, fetchPage: (q: Query) => Promise<ListPage>) {
  const route = useRoute()
  const router = useRouter()
  const state = ref<ListState>(stateFromQuery(kind(), route.query))
  const page = ref<ListPage>({ rows: [], total: 0, sums: {}, groups: [] })
  const loading = ref(false)
  const error = ref('')

  const filtered = computed(() => {
    const s = state.value
    return Boolean(s.text.trim() || s.from || s.to || s.unit !== null || s.contract !== null)
  })
  // The table's sort mark for the server's order.
  const sortMark = computed(() => {
    const prop = columnOfSort(kind(), state.value.sort)
    return prop && state.value.order
      ? { prop, order: state.value.order === 'asc' ? ('ascending' as const) : ('descending' as const) }
      : undefined
  })

  // A filter change starts again at the first page.
  function setFilter(change: Partial<ListState>) {
    state.value = { ...state.value, ...change, page: 1 }
  }
  function setPage(p: number) {
    state.value = { ...state.value, page: p }
  }
  function setSize(n: number) {
    state.value = { ...state.value, size: n, page: 1 }
  }
  function onSort({ prop, order }: { prop: string | null; order: 'ascending' | 'descending' | null }) {
    const sort = prop && order ? sortColumnOf(kind(), prop) : null
    state.value = { ...state.value, sort, order: sort ? (order === 'ascending' ? 'asc' : 'desc') : null, page: 1 }
  }

  let asked = 0
  async function load() {
    const mine = ++asked
    loading.value = true
    error.value = ''
    try {
      const answer = await fetchPage(listQuery(kind(), projectId(), state.value))
      if (mine !== asked) return
      // A page beyond the end (rows deleted meanwhile): the last page instead.
      const last = Math.max(1, Math.ceil(answer.total / state.value.size))
      if (!answer.rows.length && state.value.page > last) {
        setPage(last)
        return
      }
      page.value = answer
    } catch (err) {
      if (mine === asked) error.value = errorText(err)
    } finally {
      if (mine === asked) loading.value = false
    }
  }

  watch(
    state,
    (s) => {
      void router.replace({ query: queryWithState(kind(), route.query, s) })
      void load()
    },
    { deep: true },
  )
  onMounted(load)

  // The first cell of the totals row: the totals are those of every matching
  // row, which the label says when the page shows fewer.
  const totalsLabel = computed(() =>
    page.value.total > page.value.rows.length ? `合计（共 ${page.value.total} 条）` : '合计',
  )

  return { state, page, loading, error, filtered, sortMark, totalsLabel, setFilter, setPage, setSize, onSort, load }
}
