// Poll periods of the back-end jobs these screens follow; the browser tests shorten them.
export const pollTiming = { coverMs: 5000, musicMs: 5000 }
