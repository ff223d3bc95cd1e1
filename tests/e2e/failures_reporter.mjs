// A second reporter beside TAP: the failed tests again, at the very end of the output, so that a
// log cut in its middle still names what failed and why.
export default async function* failures(source) {
  const failed = []
  for await (const event of source) {
    if (event.type !== 'test:fail') continue
    const { name, file, details } = event.data
    if (details?.error?.failureType === 'subtestsFailed') continue
    const cause = details?.error?.cause ?? details?.error
    const text = String(cause?.message ?? cause ?? '').split('\n').slice(0, 6).join('\n    ')
    failed.push(`- ${file ? file.split('/').slice(-2).join('/') + ': ' : ''}${name}\n    ${text}`)
  }
  yield failed.length ? `\n# failed (${failed.length}):\n${failed.join('\n')}\n` : ''
}
