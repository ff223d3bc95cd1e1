// Every chapter read-modify-write of the page runs through one queue: the back end keeps the
// last write of a chapter, so two interleaved rewrites would drop one of them.
let tail: Promise<unknown> = Promise.resolve()

export function withChapterQueue<T>(job: () => Promise<T>): Promise<T> {
  const run = tail.then(job, job)
  tail = run.catch(() => undefined)
  return run
}
