// Stand-in workspace page script: marks the document as the placeholder build.
document.getElementById('workspace').dataset.placeholder = 'true';
