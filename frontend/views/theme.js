// The colour themes: the root element's `data-theme` attribute ("default" has none), cycled in their order.
import { THEMES, themeIndex } from '../rules/format.js';

export function createTheme() {
  let index = 0;
  return {
    // An unknown name sets the attribute (no colours change) and leaves the index at 0.
    apply(name) {
      if (!name || name === 'default') document.documentElement.removeAttribute('data-theme');
      else document.documentElement.setAttribute('data-theme', name);
      index = themeIndex(name);
    },
    // The theme after the current one, wrapping after the last.
    next: () => THEMES[(index + 1) % THEMES.length],
  };
}
