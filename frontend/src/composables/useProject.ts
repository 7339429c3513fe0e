// The project of a project page, from the address.
import { computed } from 'vue'
import { useRoute } from 'vue-router'
import { session } from '../stores/session'
import { canUseModule } from '../utils/navigation'

export function useProjectId() {
  const route = useRoute()
  return computed(() => Number(route.params.projectId))
}

export function useModuleActions(module: string) {
  const perms = computed(() => session.me?.module_permissions)
  return {
    canCreate: computed(() => canUseModule(perms.value, module, 'create')),
    canUpdate: computed(() => canUseModule(perms.value, module, 'update')),
    canDelete: computed(() => canUseModule(perms.value, module, 'delete')),
  }
}
