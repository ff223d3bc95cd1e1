import { createApp } from 'vue'
import AppShell from './shell/AppShell.vue'
import { installDragRegions } from './bridge'
import { installTenantFetchInterceptor } from './services/backendApi'
import { adoptDiskSessionKeys } from './services/storage'
import { exposeServicesForBrowserTests } from './services/testHooks'
import { applyStoredTheme } from './ui/theme'
import './style.css'

adoptDiskSessionKeys()
installTenantFetchInterceptor()
applyStoredTheme()
installDragRegions()
exposeServicesForBrowserTests()
createApp(AppShell).mount('#app')
