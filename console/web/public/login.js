'use strict';
document.getElementById('login').addEventListener('submit', async (event) => {
  event.preventDefault();
  const r = await fetch('/api/auth/token', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ token: document.getElementById('token').value }),
  });
  if (r.ok) location.assign('/');
  else document.getElementById('login-error').hidden = false;
});
