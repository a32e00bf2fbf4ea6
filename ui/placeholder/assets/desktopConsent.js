// Stand-in consent view script: shows which presentation the native side opened.
const heading = document.getElementById('desktop-heading');
heading.dataset.presentation = String(window.__VELDRO_DESKTOP_PRESENTATION ?? '');
