'use strict';
// The dictation panel, shown inside the desktop window only: start and stop, the status, the
// choice of model (with its download) and of language, and every dictation event as it arrives.
// It talks to the application through the window's script bridge and nothing else.

(function dictationPanel() {
  const bridge = window.__DESKTOP__;
  const panel = document.getElementById('dictation-panel');
  if (!panel || !bridge || !bridge.core || typeof bridge.core.invoke !== 'function') return;

  const EVENTS = ['dictation://ready', 'dictation://partial', 'dictation://final', 'dictation://error',
    'dictation://ended', 'dictation://model-progress'];
  const el = (tag, props = {}, children = []) => {
    const node = Object.assign(document.createElement(tag), props);
    for (const child of children) node.append(child);
    return node;
  };

  const startButton = el('button', { type: 'button', id: 'dp-start', textContent: 'Start' });
  const stopButton = el('button', { type: 'button', id: 'dp-stop', textContent: 'Stop' });
  const state = el('span', { id: 'dp-state', className: 'muted' });
  const modelSelect = el('select', { id: 'dp-model' });
  const downloadButton = el('button', { type: 'button', id: 'dp-download', textContent: 'Download' });
  const languageSelect = el('select', { id: 'dp-language' });
  const message = el('p', { id: 'dp-message', className: 'error', hidden: true });
  const eventList = el('ol', { id: 'dp-events' });
  panel.append(
    el('h2', { textContent: 'Dictation' }),
    el('p', {}, [startButton, ' ', stopButton, ' ', state]),
    el('p', {}, [el('label', {}, ['Model ', modelSelect]), ' ', downloadButton]),
    el('p', {}, [el('label', {}, ['Language ', languageSelect])]),
    message,
    el('h3', { textContent: 'Events' }),
    eventList,
  );

  // Every event, in the order the page received it (tests read `window.dictationEvents`).
  const received = [];
  // A start is under way (the model may be downloading): it can still be stopped.
  let starting = false;
  window.dictationEvents = received;

  function showError(text) {
    message.textContent = text || '';
    message.hidden = !text;
  }

  async function command(name, args) {
    try {
      const value = await bridge.core.invoke(name, args);
      showError('');
      return { ok: true, value };
    } catch (e) {
      showError(String(e));
      return { ok: false, error: String(e) };
    }
  }

  function fillSelect(select, rows, value) {
    select.replaceChildren(...rows.map(([code, label]) => el('option', { value: code, textContent: label })));
    select.value = value;
  }

  async function refresh() {
    const answer = await command('dictation_status');
    if (!answer.ok) return false;
    const status = answer.value;
    state.textContent = `${status.state} · ${status.model} · ${status.language || 'detected language'}`;
    fillSelect(modelSelect, status.models.map((m) => [m.id, `${m.label} (${m.size_mb} MB${m.installed ? ', installed' : ''})`]),
      status.model);
    fillSelect(languageSelect, status.languages.map((l) => [l.code, l.label]), status.device_language);
    if (starting) state.textContent = 'starting…';
    startButton.disabled = starting || status.state === 'listening';
    stopButton.disabled = !starting && status.state !== 'listening';
    return true;
  }

  function describe(name, payload) {
    const p = payload || {};
    switch (name) {
      case 'dictation://partial': return `partial: ${p.text}`;
      case 'dictation://final': return `final: ${p.text}`;
      case 'dictation://error': return `error: ${p.message}`;
      case 'dictation://ended': return `ended: ${p.reason}`;
      case 'dictation://model-progress': return `model ${p.model}: ${p.downloaded} of ${p.total} bytes`;
      default: return name.replace('dictation://', '');
    }
  }

  for (const name of EVENTS) {
    try {
      Promise.resolve(bridge.event.listen(name, (event) => {
        received.push({ event: name, payload: event && event.payload });
        // Progress comes often: one line per model, kept up to date.
        const key = name === 'dictation://model-progress' ? `progress-${event.payload && event.payload.model}` : '';
        let item = key ? eventList.querySelector(`[data-key="${CSS.escape(key)}"]`) : null;
        if (!item) {
          item = el('li');
          if (key) item.dataset.key = key;
          eventList.append(item);
        }
        item.textContent = describe(name, event && event.payload);
        if (name === 'dictation://ready' || name === 'dictation://ended') refresh();
      })).catch(() => {});
    } catch (_) { /* events not granted here: the commands still work */ }
  }

  startButton.addEventListener('click', async () => {
    starting = true;
    refresh();
    // The saved language comes first for the application; no "lang" of the page's own.
    await command('dictation_start');
    starting = false;
    refresh();
  });
  stopButton.addEventListener('click', async () => {
    await command('dictation_stop');
    refresh();
  });
  modelSelect.addEventListener('change', async () => {
    await command('dictation_select_model', { model: modelSelect.value });
    refresh();
  });
  downloadButton.addEventListener('click', async () => {
    downloadButton.disabled = true;
    await command('dictation_download_model', { model: modelSelect.value });
    downloadButton.disabled = false;
    refresh();
  });
  languageSelect.addEventListener('change', async () => {
    await command('dictation_select_language', { language: languageSelect.value });
    refresh();
  });

  refresh().then((shown) => { panel.hidden = !shown; });
}());
