// Helpers of the window test pages: calls through the injected bridge, and the final report.
const N = window.__quimbrelNative
async function call(name, ...args) {
  const env = JSON.parse(await N.call(name, args))
  if (!env.ok) throw new Error(env.error)
  return env.value
}
async function report(result) {
  await call('Report', result)
  await N.win('quit')
}
function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms))
}
window.addEventListener('error', (e) => report({ pageError: String(e.message) }))
