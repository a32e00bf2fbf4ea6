// Stand-in setup panel script: shows the console address the native side remembers.
const status = document.getElementById('status');
window.__VELDRO_IPC__?.invoke('console_address', {}).then(
  (address) => { status.textContent = address; },
  (error) => { status.textContent = String(error); });
