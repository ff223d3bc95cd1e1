import { createApp } from 'vue'
import AppShell from './shell/AppShell.vue'
import { installDragRegions } from './bridge'
import './style.css'

installDragRegions()
createApp(AppShell).mount('#app')
