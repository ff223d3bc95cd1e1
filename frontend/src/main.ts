import { createApp } from 'vue'
import AppShell from './shell/AppShell.vue'
import { installDragRegions } from './bridge'
import { installTenantFetchInterceptor } from './services/backendApi'
import { adoptDiskSessionKeys } from './services/storage'
import { exposeServicesForBrowserTests } from './services/testHooks'
import { applyStoredTheme } from './ui/theme'
import { listenForStoreNotices } from './ui/storeNotices'
import './style.css'

// First, so no notice of a store set aside while the first calls are answered is missed.
listenForStoreNotices()
adoptDiskSessionKeys()
installTenantFetchInterceptor()
applyStoredTheme()
installDragRegions()
exposeServicesForBrowserTests()
createApp(AppShell).mount('#app')
