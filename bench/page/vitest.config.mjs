// Page benchmarks (vitest bench), run from frontend/ so that its packages are found:
//   cd frontend && npx vitest bench --run --config ../bench/page/vitest.config.mjs
import { fileURLToPath } from 'node:url'

export default {
  root: fileURLToPath(new URL('.', import.meta.url)),
  test: {
    environment: 'node',
    benchmark: { include: ['**/*.bench.ts'] },
  },
}
