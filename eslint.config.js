// ESLint for the page's scripts, their tests and the bench scripts: real faults (names never defined, variables
// and imports left unused, unreachable code, duplicate keys...), not a style of writing. scripts/test.sh runs it
// (`npx eslint`); it checks every file below.
import js from '@eslint/js';
import globals from 'globals';

export default [
  { ignores: ['build/**', 'node_modules/**', 'test-artifacts/**'] },
  js.configs.recommended,
  {
    linterOptions: { reportUnusedDisableDirectives: 'error' },
    rules: {
      // A parameter kept for its place in a signature (a handler's event) is no fault; an unused variable is.
      'no-unused-vars': ['error', { args: 'none', caughtErrors: 'none' }],
    },
  },
  {
    // The page: ES modules in the web view.
    files: ['frontend/**/*.js'],
    languageOptions: { sourceType: 'module', globals: globals.browser },
  },
  {
    // The bridge script is a classic script, built into one function after store/receiver.js, whose names it uses.
    files: ['frontend/bridge/transport.js'],
    languageOptions: { sourceType: 'script', globals: { ...globals.browser, createStateReceiver: 'readonly', isQuotesOnly: 'readonly' } },
  },
  {
    // Tests and benches run in node and hand functions to the page (page.evaluate), which run in the browser.
    files: ['tests/**/*.mjs', 'bench/**/*.mjs', 'eslint.config.js'],
    languageOptions: { sourceType: 'module', globals: { ...globals.node, ...globals.browser } },
  },
  {
    // Scripts put into a page by the tests and benches.
    files: ['tests/page/support/fake_bridge.js', 'bench/native_probe.js'],
    languageOptions: { sourceType: 'script', globals: globals.browser },
  },
];
