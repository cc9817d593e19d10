'use strict';

// Registers the service worker, scope "/", once the page has loaded. A file
// of its own, because the pages allow no inline script.
window.addEventListener('load', () => {
  if ('serviceWorker' in navigator) {
    navigator.serviceWorker.register('/sw.js');
  }
});
