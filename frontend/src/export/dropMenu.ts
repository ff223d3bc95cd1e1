// Where a drop-down menu opens, and the one menu of a screen that is open at a time.
import { ref } from 'vue'

export interface Span {
  top: number
  bottom: number
}

export interface MenuOption<T = string> {
  value: T
  label: string
}

// Below the trigger, unless the list would reach past the bottom of the box that holds it.
export function opensUpward(trigger: Span, listHeight: number, box: Span, gap = 4): boolean {
  return trigger.bottom + gap + listHeight > box.bottom
}

export function optionLabel<T>(options: MenuOption<T>[], value: T): string {
  return options.find((o) => o.value === value)?.label ?? String(value ?? '')
}

// A click anywhere on the screen closes it (closeMenus); opening one closes the others.
export const openMenu = ref('')

export function closeMenus(): void {
  openMenu.value = ''
}
