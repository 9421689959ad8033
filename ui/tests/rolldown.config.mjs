// Bundles each page unit test for Node (`npm run test:unit`): TypeScript and Preact's JSX
// compiled, style imports left out (the tests look at structure and text, never at styles).
import { defineConfig } from 'rolldown';

export default defineConfig({
  input: {
    text: 'tests/text.test.ts',
    native: 'tests/native.test.ts',
    'native-panel': 'tests/nativePanel.test.tsx',
    'lab-report': 'tests/labReport.test.ts',
    menu: 'tests/menu.test.ts',
  },
  platform: 'node',
  moduleTypes: { '.css': 'empty' },
  transform: { jsx: { runtime: 'automatic', importSource: 'preact' } },
  output: {
    dir: 'node_modules/.cache/zezido-unit',
    format: 'esm',
    entryFileNames: '[name].test.mjs',
    chunkFileNames: '[name]-[hash].mjs',
  },
});
