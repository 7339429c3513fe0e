// The project of a project page, from the address.
import { computed } from 'vue'
import { useRoute } from 'vue-router'
import { session } from '../stores/session'
import { canUseModule } from '../utils/navigation'

export function useProjectId() {
  const route = useRoute()
  return computed(() => Number(route.params.projectId))
}

// `guard`: the module the page's routes are guarded with.
export function useModuleActions(guard: string) {
  const perms = computed(() => session.me?.module_permissions)
  return {
    canCreate: computed(() => canUseModule(perms.value, guard, 'create')),
    canUpdate: computed(() => canUseModule(perms.value, guard, 'update')),
    canDelete: computed(() => canUseModule(perms.value, guard, 'delete')),
  }
}
